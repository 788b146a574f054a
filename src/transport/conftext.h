// The configuration texts the tunnel device is given and the figures read
// back from its text. Pure functions: no device is touched. The texts that
// carry the private key are never logged and never put into an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "transport/peer.h"
#include "wg/keys.h"

namespace velmo::transport {

// "private_key=<hex>\n".
std::string PrivateKeyText(const wg::Key& key);

// The text of SetPeer: the obfuscation's device lines first when asked, then
// replace_peers, the peer's key, endpoint, keepalive in whole seconds and its
// allowed prefixes replacing the old ones.
std::string PeerText(const wg::Key& key, const Peer& peer, bool device_lines);

// The text of SetAllowedIPs: updates that peer's prefixes only.
std::string AllowedIPsText(const wg::Key& key, const std::vector<Prefix>& prefixes);

// Figures of the device's "get" text. Later lines of a key win; values that
// do not parse are left at zero.
struct GotText {
  std::string public_key;  // hex, of the last peer in the text
  std::string endpoint;
  std::uint64_t rx_bytes = 0, tx_bytes = 0;
  WallTime last_handshake{};  // the epoch: none
};
GotText ParseGot(std::string_view text);

}  // namespace velmo::transport
