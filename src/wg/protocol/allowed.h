// The allowed-prefixes table: longest-prefix match from an address to the
// peer that owns it, for IPv4 and IPv6 alike. Outbound packets pick their
// peer by destination; inbound packets are accepted only when their source
// maps to the peer they came from.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/netaddr.h"

namespace velmo::wg {

using PeerId = std::uint64_t;
inline constexpr PeerId kNoPeer = 0;

class AllowedIPs {
 public:
  // Maps prefix (host bits cleared) to peer, replacing an earlier owner of
  // the same prefix. An IPv4-mapped IPv6 prefix is kept as IPv6. Constant
  // time on average.
  void Insert(const Prefix& p, PeerId peer);
  // Linear in the table's size.
  void RemovePeer(PeerId peer);
  void Clear();
  // The peer of the longest prefix holding ip; kNoPeer when none.
  PeerId Lookup(const IPAddr& ip) const;
  // Same on raw address bytes (4 or 16) as they stand in a packet header.
  PeerId Lookup4(const std::uint8_t* b4) const;
  PeerId Lookup6(const std::uint8_t* b16) const;
  // The prefixes of one peer, in insertion order.
  std::vector<Prefix> PrefixesOf(PeerId peer) const;
  std::size_t Size() const;

 private:
  struct Key6 {
    std::uint64_t hi, lo;
    friend bool operator==(const Key6&, const Key6&) = default;
  };
  struct Hash6 {
    std::size_t operator()(const Key6& k) const noexcept { return k.hi * 0x9e3779b97f4a7c15ull ^ k.lo; }
  };
  // A prefix's owner and its place in order_.
  struct Entry {
    PeerId peer = kNoPeer;
    std::size_t pos = 0;
  };
  // One hash map per prefix length in use, searched longest first.
  std::vector<std::pair<int, std::unordered_map<std::uint32_t, Entry>>> v4_;
  std::vector<std::pair<int, std::unordered_map<Key6, Entry, Hash6>>> v6_;
  std::vector<std::pair<Prefix, PeerId>> order_;  // insertion order

  Entry* Slot(const Prefix& masked, bool create);
  PeerId Find4(std::uint32_t a) const;
  PeerId Find6(Key6 a) const;
};

}  // namespace velmo::wg
