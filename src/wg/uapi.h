// The configuration text of the device: key=value lines, one per line feed,
// in the form of the cross-platform WireGuard configuration protocol.
//
// ParseSet reads a whole "set" text into a DeviceSet without touching any
// device, so that the device can apply it all or not at all. FormatGet prints
// a device's state as the "get" text. Errors name the line by its number and
// key; the values of key lines (private_key, preshared_key, public_key) never
// appear in an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "wg/keys.h"
#include "wg/obfs.h"

namespace velmo::wg {

struct PeerSet {
  Key public_key{};
  int line = 0;  // the line of its public_key
  bool update_only = false;
  bool remove = false;
  std::optional<Key> preshared_key;
  std::optional<AddrPort> endpoint;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
  bool replace_allowed_ips = false;
  std::vector<Prefix> allowed_ips;
};

struct DeviceSet {
  std::optional<Key> private_key;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  // The obfuscation after this text's lines were applied to the current one;
  // set only when the text has such lines. Already validated.
  std::optional<Obfuscation> obfuscation;
  std::vector<PeerSet> peers;  // in the text's order
};

// Parses and validates a whole text; current is the obfuscation in force,
// which the text's obfuscation lines change. Errc::Invalid for a malformed
// line, Errc::Protocol for an unsupported protocol_version.
Result<DeviceSet> ParseSet(std::string_view text, const Obfuscation& current);

struct PeerView {
  Key public_key{};
  std::optional<Key> preshared_key;
  AddrPort endpoint;  // unset: none known
  WallTime last_handshake{};  // the epoch: none
  std::uint64_t rx_bytes = 0, tx_bytes = 0;
  std::uint16_t persistent_keepalive = 0;  // seconds
  std::vector<Prefix> allowed_ips;
};

struct DeviceView {
  std::optional<Key> private_key;
  std::uint16_t listen_port = 0;
  std::uint32_t fwmark = 0;
  Obfuscation obfuscation;
  std::vector<PeerView> peers;
};

// The "get" text: private_key, listen_port, fwmark (when set), the
// obfuscation lines, then per peer public_key, preshared_key,
// protocol_version, endpoint (when known), last_handshake_time_sec and _nsec,
// tx_bytes, rx_bytes, persistent_keepalive_interval and one allowed_ip line
// per prefix. Every line ends with a line feed.
std::string FormatGet(const DeviceView& v);

}  // namespace velmo::wg
