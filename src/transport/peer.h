// The tunnel's one peer as the connection session applies it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "antiloss/options.h"
#include "awg/params.h"
#include "base/clock.h"
#include "base/netaddr.h"

namespace velmo::transport {

struct Peer {
  std::string PublicKey;  // base64
  AddrPort Endpoint;
  std::vector<Prefix> AllowedIPs;
  Duration Keepalive{0};  // sent as whole seconds
  awg::Params Obfuscation;
  std::optional<antiloss::Options> Antiloss;  // absent: no copies

  friend bool operator==(const Peer&, const Peer&) = default;
};

}  // namespace velmo::transport
