// The service's release files for the program's self-update: the manifest
// "latest.json", the executable and its detached Ed25519 signature, under
// "/download/" on a loopback address. The signing key is made for the run;
// its public half is what the program under test is told to trust.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::sim {

struct ReleaseOptions {
  std::string File;     // the executable to publish
  std::string Version;  // a dotted number
  std::string Date = "15.12.2026";
  std::vector<std::string> Notes = {"Новое: обновление из симулятора"};
  bool Required = false;
};

// The manifest of a release of size bytes published under name.
std::string ReleaseManifest(const ReleaseOptions& o, const std::string& name, std::size_t size,
                            const std::string& sha256);

class ReleaseServer {
 public:
  // Reads the file, signs it with a key of the run's own and listens on addr
  // (port 0: any).
  static Result<std::unique_ptr<ReleaseServer>> Start(const ReleaseOptions& o, const AddrPort& addr);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // The base address, ending in "/download/".
  std::string Base() const;
  // The signing key's public half: standard Base64 of 32 bytes.
  std::string PublicKey() const;

 private:
  struct Impl;
  explicit ReleaseServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::sim
