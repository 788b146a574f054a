/*
 * Maps a connect reply to the tunnel's peer: fields are carried over, plain second and millisecond
 * counts become durations, and the copy options are built from the antiloss and relay parts
 * together.
 */
#include "transport/peer.h"

namespace velmo::transport {

Peer PeerOf(const apitypes::ConnectResponse& reply) {
  const auto& t = reply.Tunnel;
  Peer p;
  p.PublicKey = t.Peer.PublicKey;
  p.Endpoint = t.Peer.Endpoint;
  p.AllowedIPs = reply.AllowedIPs;
  p.Keepalive = std::chrono::seconds(t.Peer.PersistentKeepalive);
  p.Obfuscation = t.Obfuscation;
  p.Antiloss = antilossOf(t.Antiloss, t.Relay);
  return p;
}

std::optional<antiloss::Options> antilossOf(const std::optional<apitypes::AntilossParams>& antiloss,
                                            const std::optional<apitypes::RelayParams>& relay) {
  if (!antiloss) return std::nullopt;
  antiloss::Options o;
  o.Delay = std::chrono::milliseconds(antiloss->DelayMs);
  o.MaxSize = 600;
  o.Rate = 400;
  // A relay on its own enables nothing, since without antiloss parameters the function has already
  // returned.
  if (relay) o.Relay = relay->Endpoint;
  return o;
}

}  // namespace velmo::transport
