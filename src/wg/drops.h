// Why the data path dropped a datagram or packet, counted per reason.
//
// The counters are relaxed atomics bumped where a drop happens, so counting
// takes no lock and allocates nothing; a view is a plain copy of them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmo::wg {

enum class DropReason : std::uint8_t {
  // Received datagrams.
  TooShort,          // shorter than the smallest message
  UnknownType,       // no message type (or size) of the protocol in force
  Handshake,         // a handshake or cookie message refused (MAC, peer, state, rate)
  NoKeypair,         // transport: no session for the receiver index
  Expired,           // transport: the session is too old or its counter too high
  Authentication,    // transport: the tag does not authenticate
  Replayed,          // transport: a counter already seen or behind the window
  BadInnerPacket,    // transport: the plaintext is not an IP packet
  SourceNotAllowed,  // transport: the inner source is not in the peer's prefixes
  // Packets read from the TUN device.
  NoPrivateKey,      // the device has no private key
  BadPacket,         // not an IPv4/IPv6 packet, or a size that cannot be sent
  NoPeer,            // no peer's prefixes hold the destination
  QueueFull,         // waiting for a handshake, and the peer's queue gave way
  // Either way.
  Congested,         // a large one, while the device's lanes were full (device.cpp)
  Count,
};

inline constexpr std::size_t kDropReasons = std::size_t(DropReason::Count);

// The reason's name as a status shows it.
std::string_view DropReasonName(DropReason r);

// A copy of the counters.
struct DropCounts {
  std::array<std::uint64_t, kDropReasons> n{};
  std::uint64_t operator[](DropReason r) const { return n[std::size_t(r)]; }
  friend bool operator==(const DropCounts&, const DropCounts&) = default;
};

class DropCounters {
 public:
  void Note(DropReason r) { n_[std::size_t(r)].fetch_add(1, std::memory_order_relaxed); }
  DropCounts Load() const {
    DropCounts c;
    for (std::size_t i = 0; i < kDropReasons; ++i) c.n[i] = n_[i].load(std::memory_order_relaxed);
    return c;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kDropReasons> n_{};
};

}  // namespace velmo::wg
