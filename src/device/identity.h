// The device's identity: its key pair and its registration at the service,
// kept in the per-user file device.json. The private key is the tunnel's key
// and never leaves the computer; only the public key is sent.
//
// An Identity is not guarded by itself: its holder serialises changes and
// saves.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace velmo::device {

struct Identity {
  std::string API;         // the service base address the registration belongs to
  std::string PrivateKey;  // Curve25519, standard base64 of 32 bytes
  std::string PublicKey;   // standard base64 of 32 bytes
  std::string DeviceID;    // given by the service; empty until registered
  std::string Token;       // the device token
  std::string Address;     // the tunnel address

  // Both the device id and the token are set.
  bool Registered() const { return !DeviceID.empty() && !Token.empty(); }

  // Writes the identity to path: indented JSON, folders made for the owner
  // only, the file readable by the owner only, replaced whole or not at all.
  Result<void> Save(const std::string& path) const;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Carried by the error of LoadOrCreate when a new identity was made but could
// not be saved, so that the caller may go on with it: err.Find<Unsaved>().
struct Unsaved {
  Identity identity;
};

// Reads the identity at path. A missing file gives a new key pair (the other
// fields empty), saved at once. A file that cannot be read or is not JSON is
// an error; so is a private key that is not standard base64 of 32 bytes
// ("device identity has an invalid private key"). A public key that is not
// the private key's is made again from it, the registration dropped (it was
// made for the other key), the file saved and the repair logged on log (the
// default logger when it discards).
Result<Identity> LoadOrCreate(const std::string& path, const Logger& log = Logger());

// The identity's file form: JSON indented by two blanks, keys in field order,
// the registration's keys left out while empty, no trailing newline.
std::string Encode(const Identity& id);

}  // namespace velmo::device
