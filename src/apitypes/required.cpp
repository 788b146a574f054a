/*
 * Tests decoded replies field by field and returns the key of the first that fails, so the order
 * of the tests decides which one is named.
 */
#include "apitypes/required.h"

namespace velmo::apitypes {

std::string Lacking(const ConnectResponse& r) {
  const TunnelParams& t = r.Tunnel;
  if (!t.Address.IsValid()) return "tunnel.address";
  if (t.MTU < 576 || t.MTU > 65535) return "tunnel.mtu";
  if (!t.Gateway.IsValid()) return "tunnel.gateway";
  if (t.Peer.PublicKey.empty()) return "tunnel.peer.public_key";
  // A valid address with port 0 is refused as well.
  if (!t.Peer.Endpoint.IsValid() || t.Peer.Endpoint.Port() == 0) return "tunnel.peer.endpoint";
  return {};
}

std::string Lacking(const RegisterResponse& r) {
  if (r.DeviceID.empty()) return "device_id";
  if (r.Token.empty()) return "token";
  return {};
}

}  // namespace velmo::apitypes
