// The tunnel's one peer as the connection session applies it, and how it is
// built from the service's connect reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "antiloss/options.h"
#include "apitypes/connect.h"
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

// The peer of a connect reply: the edge's key, endpoint and keepalive, the
// reply's allowed prefixes, its obfuscation and copy options.
Peer PeerOf(const apitypes::ConnectResponse& reply);

// Copy options of a reply: absent without antiloss parameters (a relay alone
// asks for nothing); else the delay asked for, 600 bytes, 400 copies per
// second, and the relay's endpoint when there is one.
std::optional<antiloss::Options> antilossOf(const std::optional<apitypes::AntilossParams>& antiloss,
                                            const std::optional<apitypes::RelayParams>& relay);

}  // namespace velmo::transport
