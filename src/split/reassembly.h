// Reassembly of fragmented IPv4 datagrams for the direct path, which relays
// whole datagrams only. Free of I/O. Bounded: a datagram of at most 65,535
// bytes in at most kMaxPieces fragments, kMaxDatagrams in progress at once
// (a new one beyond that drops the oldest), each given up kIdle after its
// first fragment came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "split/packet.h"

namespace velmo::split {

class Reassembly {
 public:
  static constexpr std::size_t kMaxDatagrams = 64;
  static constexpr std::size_t kMaxPieces = 128;
  static constexpr Duration kIdle = std::chrono::seconds(30);

  explicit Reassembly(const Clock& clock) : clock_(clock) {}

  // Takes one fragment p (h: ParseIPv4 of it, first or more set). When it
  // completes its datagram, the whole packet (the first fragment's header,
  // fragment fields cleared, header checksum set) is written into whole and
  // the answer is true. A datagram that cannot be (overlong, too many
  // pieces, a last fragment at odds with another) is given up.
  bool Add(std::span<const std::uint8_t> p, const IPHdr& h, std::vector<std::uint8_t>& whole);
  // Gives up datagrams older than kIdle.
  void Expire();
  std::size_t Size() const { return parts_.size(); }

 private:
  struct Key {
    std::uint32_t src = 0, dst = 0;
    std::uint16_t id = 0;
    std::uint8_t proto = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::uint64_t x = (std::uint64_t{k.src} << 32 | k.dst) ^ (std::uint64_t{k.id} << 8 | k.proto) * 0x9e3779b97f4a7c15ull;
      x ^= x >> 31;
      return static_cast<std::size_t>(x * 0xbf58476d1ce4e5b9ull);
    }
  };
  struct Part {
    MonoTime born{};
    std::vector<std::uint8_t> header;  // the first fragment's; empty until it came
    std::vector<std::uint8_t> data;    // the payload, by offset
    std::vector<std::pair<std::size_t, std::size_t>> have;  // received [lo, hi), sorted, merged
    std::size_t pieces = 0;
    std::size_t length = 0;  // the payload's length, once the last fragment came
    bool known = false;
  };

  const Clock& clock_;
  std::unordered_map<Key, Part, KeyHash> parts_;
};

}  // namespace velmo::split
