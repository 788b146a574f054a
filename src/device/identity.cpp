#include "device/identity.h"

#include "base/jsonx.h"
#include "device/fs.h"
#include "wg/protocol/keys.h"

namespace velmo::device {

template <class IO>
void Visit(IO& io, Identity& r) {
  io("api", r.API);
  io("private_key", r.PrivateKey);
  io("public_key", r.PublicKey);
  io("device_id", r.DeviceID, json::kOmitEmpty);
  io("token", r.Token, json::kOmitEmpty);
  io("address", r.Address, json::kOmitEmpty);
}

}  // namespace velmo::device

VELMO_JSON(velmo::device::Identity)

namespace velmo::device {

std::string Encode(const Identity& id) { return ToJSONIndent(id, 2); }

Result<void> Identity::Save(const std::string& path) const { return WriteFileDurably(path, Encode(*this)); }

namespace {

Result<Identity> Load(const std::string& path, const std::string& text, const Logger& log) {
  auto id = FromJSON<Identity>(text);
  if (!id) return Fail(Cat("decode ", path), id.error());
  auto priv = wg::ParseKeyBase64(id->PrivateKey);
  if (!priv) return Fail(Errc::Invalid, "device identity has an invalid private key");
  // The service knows the device by the public key it was sent; one that is
  // not the private key's makes a registration whose tunnel never comes up.
  // The key is made again from the private key, and a registration that may
  // belong to the other key is dropped, so that the device registers anew.
  const std::string derived = wg::KeyToBase64(wg::PublicKeyOf(*priv));
  if (id->PublicKey == derived) return id;
  const bool registered = !id->DeviceID.empty() || !id->Token.empty() || !id->Address.empty();
  const Logger& l = log.Discards() ? DefaultLogger() : log;
  l.Warn("device identity: the public key is not the private key's, made again from it",
         {{"was", id->PublicKey}, {"now", derived}, {"registration_dropped", registered}});
  id->PublicKey = derived;
  id->DeviceID.clear();
  id->Token.clear();
  id->Address.clear();
  if (auto saved = id->Save(path); !saved) l.Warn("device identity: save the repaired file", {{"error", saved.error()}});
  return id;
}

}  // namespace

Result<Identity> LoadOrCreate(const std::string& path, const Logger& log) {
  auto text = ReadFile(path);
  if (!text && text.error().Code() == Errc::NotFound) {
    wg::Key priv = wg::GeneratePrivateKey();
    Identity id{.PrivateKey = wg::KeyToBase64(priv), .PublicKey = wg::KeyToBase64(wg::PublicKeyOf(priv))};
    // Made only where no file is: two first starts at one moment end with
    // the identity of the one that got there first.
    auto made = CreateFileDurably(path, Encode(id));
    if (made) return id;
    if (made.error().Code() == Errc::Exists) {
      auto theirs = ReadFile(path);
      if (!theirs) return Fail(theirs.error());
      return Load(path, *theirs, log);
    }
    const Error& e = made.error();
    return Fail(Error::WithPayload(e.Code(), e.Text(), Unsaved{std::move(id)}));
  }
  if (!text) return Fail(text.error());
  return Load(path, *text, log);
}

}  // namespace velmo::device
