// The configuration the tunnel device is given, as typed changes and as the
// equivalent configuration text. Pure functions: no device is touched. The
// texts and changes that carry the private key are never logged and never
// put into an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "awg/obfuscation.h"
#include "base/netaddr.h"
#include "transport/peer.h"
#include "wg/config.h"
#include "wg/protocol/keys.h"

namespace velmo::transport {

// The private key alone.
wg::DeviceChange KeyChange(const wg::Key& key);

// The change of SetPeer: the whole obfuscation when given, the peer alone in
// place of every other (replace_peers), its key, endpoint, keepalive in whole
// seconds and its allowed prefixes replacing the old ones.
wg::DeviceChange PeerChangeOf(const wg::Key& key, const Peer& peer, const std::optional<awg::Obfuscation>& obfs);

// The change of SetAllowedIPs: that peer's prefixes only, when it is there.
wg::DeviceChange AllowedIPsChange(const wg::Key& key, const std::vector<Prefix>& prefixes);

// The same as configuration text.
// "private_key=<hex>\n".
std::string PrivateKeyText(const wg::Key& key);
// The obfuscation's device lines first when asked (peer.Obfuscation, which
// the caller has validated), then the peer's lines as in PeerChangeOf.
std::string PeerText(const wg::Key& key, const Peer& peer, bool device_lines);
std::string AllowedIPsText(const wg::Key& key, const std::vector<Prefix>& prefixes);

}  // namespace velmo::transport
