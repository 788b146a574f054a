#include "release.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"

namespace velmo::sim {

namespace {

// Only a plain dotted number names the published file.
bool Dotted(const std::string& v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '.') {
      if (v[i + 1] == '.') return false;
    } else if (v[i] < '0' || v[i] > '9') {
      return false;
    }
  }
  return true;
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string ReleaseManifest(const ReleaseOptions& o, const std::string& name, std::size_t size,
                            const std::string& sha256) {
  nlohmann::ordered_json j;
  j["version"] = o.Version;
  j["date"] = o.Date;
  j["notes"] = o.Notes;
  j["required"] = o.Required;
  j["file"] = name;
  j["size"] = size;
  j["sha256"] = sha256;
  return j.dump();
}

struct ReleaseServer::Impl {
  httplib::Server server;
  std::thread loop;
  std::string base;
  std::string pub;
  std::string manifest, name, file, sig;
};

ReleaseServer::ReleaseServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ReleaseServer>> ReleaseServer::Start(const ReleaseOptions& o, const AddrPort& addr) {
  if (!Dotted(o.Version))
    return Fail(Errc::Invalid, Cat("release version ", Quote(o.Version), ": want a dotted number"));
  std::ifstream in(o.File, std::ios::binary);
  if (!in) return Fail(Errc::NotFound, Cat("release file ", o.File, ": cannot read it"));
  std::stringstream ss;
  ss << in.rdbuf();
  auto impl = std::make_unique<Impl>();
  impl->file = ss.str();
  impl->name = Cat("velmo-", o.Version);

  // A key of the run's own: nothing outside this process can sign with it.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool made = kc && EVP_PKEY_keygen_init(kc) == 1 && EVP_PKEY_keygen(kc, &key) == 1;
  EVP_PKEY_CTX_free(kc);
  if (!made) return Fail(Errc::Unknown, "release key: cannot make one");
  std::uint8_t raw[32];
  std::size_t rawLen = sizeof raw;
  std::uint8_t sig[64];
  std::size_t sigLen = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool signedOK = EVP_PKEY_get_raw_public_key(key, raw, &rawLen) == 1 && md &&
                  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(md, sig, &sigLen, reinterpret_cast<const unsigned char*>(impl->file.data()),
                                 impl->file.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!signedOK) return Fail(Errc::Unknown, "release key: cannot sign the file");
  impl->pub = Base64Encode(std::span<const std::uint8_t>(raw, rawLen));
  impl->sig = Base64Encode(std::span<const std::uint8_t>(sig, sigLen)) + "\n";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(impl->file.data()), impl->file.size(), digest);
  impl->manifest = ReleaseManifest(o, impl->name, impl->file.size(), Hex(digest, sizeof digest));

  Impl* p = impl.get();
  p->server.Get("/download/latest.json", [p](const httplib::Request&, httplib::Response& out) {
    out.set_content(p->manifest, "application/json");
  });
  p->server.Get("/download/" + p->name, [p](const httplib::Request&, httplib::Response& out) {
    out.set_content(p->file, "application/octet-stream");
  });
  p->server.Get("/download/" + p->name + ".sig", [p](const httplib::Request&, httplib::Response& out) {
    out.set_content(p->sig, "text/plain");
  });
  const std::string host = addr.Addr().ToString();
  int port = addr.Port() == 0 ? p->server.bind_to_any_port(host)
                              : (p->server.bind_to_port(host, addr.Port()) ? addr.Port() : -1);
  if (port <= 0) return Fail(Errc::IO, Cat("cannot listen on ", addr));
  p->base = Cat("http://", AddrPort(addr.Addr(), static_cast<std::uint16_t>(port)), "/download/");
  p->loop = std::thread([p] { p->server.listen_after_bind(); });
  return std::unique_ptr<ReleaseServer>(new ReleaseServer(std::move(impl)));
}

ReleaseServer::~ReleaseServer() {
  impl_->server.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
}

std::string ReleaseServer::Base() const { return impl_->base; }
std::string ReleaseServer::PublicKey() const { return impl_->pub; }

}  // namespace velmo::sim
