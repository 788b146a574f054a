// What the service asks of the copy layer, and the counters it keeps.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/netaddr.h"

namespace velmo::antiloss {

// Copy settings; an absent Options means no copies.
struct Options {
  Duration Delay{0};  // from an original's sending to its direct copy
  int MaxSize = 0;    // largest copyable datagram, bytes behind the transport junk
  int Rate = 0;       // copies per second per destination
  AddrPort Relay;     // the relay node; unset: none

  friend bool operator==(const Options&, const Options&) = default;
};

// 5 ms, 600 bytes, 400 copies per second, no relay.
Options Defaults();

// The layer's counters. Each only grows while its Bind lives.
struct Stats {
  std::uint64_t Copies = 0;       // delayed copies sent to the edge
  std::uint64_t Pairs = 0;        // packets that arrived both as original and as copy
  std::uint64_t Rescued = 0;      // packets of which only a copy arrived
  std::uint64_t Singles = 0;      // packets of which only an original arrived
  std::uint64_t RelayCopies = 0;  // copies sent to the relay
  std::uint64_t RelayFirst = 0;   // packets whose first arrival came through the relay
  std::uint64_t RelayOnly = 0;    // packets that arrived only through the relay

  // The peer sends copies too: some packet was observed and at least a
  // quarter of them came twice (4 x Pairs reaches the total).
  bool PeerCopies() const;
  // The rescued packets, counted only when the peer sends copies.
  std::uint64_t Saved() const;

  friend bool operator==(const Stats&, const Stats&) = default;
};

}  // namespace velmo::antiloss
