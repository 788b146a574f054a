// The device's configuration as values: a change to apply (Device::Apply)
// and a view of what is in force with the peers' figures (Device::View).
// The configuration text of uapi.h is only a way to write and read these.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/netaddr.h"
#include "wg/drops.h"
#include "wg/protocol/keys.h"
#include "wg/protocol/obfs.h"

namespace velmo::wg {

struct PeerChange {
  Key public_key{};
  bool update_only = false;  // an unknown peer is not added
  bool remove = false;
  std::optional<Key> preshared_key;  // all zero: none
  std::optional<AddrPort> endpoint;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds; 0: off
  // Otherwise allowed_ips are added to the peer's prefixes.
  bool replace_allowed_ips = false;
  std::vector<Prefix> allowed_ips;
  friend bool operator==(const PeerChange&, const PeerChange&) = default;
};

struct DeviceChange {
  std::optional<Key> private_key;  // all zero: none
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  // Peers not listed in this change (or listed with remove) go.
  bool replace_peers = false;
  // When given, the whole obfuscation: every setting it leaves at its zero
  // value is that value afterwards.
  std::optional<Obfuscation> obfuscation;
  std::vector<PeerChange> peers;  // applied in this order
  friend bool operator==(const DeviceChange&, const DeviceChange&) = default;
};

struct PeerView {
  Key public_key{};
  std::optional<Key> preshared_key;
  AddrPort endpoint;  // unset: none known
  WallTime last_handshake{};  // the epoch: none
  std::uint64_t rx_bytes = 0, tx_bytes = 0;  // over the peer's life in the device
  std::uint16_t persistent_keepalive = 0;  // seconds
  std::vector<Prefix> allowed_ips;
};

struct DeviceView {
  std::optional<Key> private_key;
  std::uint16_t listen_port = 0;
  std::uint32_t fwmark = 0;
  Obfuscation obfuscation;
  std::vector<PeerView> peers;
  DropCounts drops;  // over the device's life
};

}  // namespace velmo::wg
