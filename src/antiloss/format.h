// How the copy layer reads datagrams on the wire: the junk prefixes and
// message-type ranges of the obfuscation in force tell handshakes from
// transport (data) messages, and a data message's receiver index and counter
// name the packet. Only fixed positions are read; nothing allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "awg/obfuscation.h"
#include "awg/params.h"
#include "base/error.h"

namespace velmo::antiloss {

enum class Kind : std::uint8_t { Other, Initiation, Response, CookieReply, Transport };

// A transport message without payload: type, receiver, counter, tag.
inline constexpr std::size_t kKeepaliveSize = 32;
// The size limit under which arrivals are observed, whatever the options say.
inline constexpr std::size_t kObserveMaxSize = 600;

// Identifies one data packet of the peer: receiver index and counter.
struct PacketKey {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
  friend bool operator==(const PacketKey&, const PacketKey&) = default;
};

struct PacketKeyHash {
  std::size_t operator()(const PacketKey& k) const noexcept {
    std::uint64_t h = k.counter * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{k.receiver} << 17 | k.receiver);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

class Format {
 public:
  // Plain WireGuard: no junk, types 1 to 4.
  Format() = default;
  // The format of the obfuscation the device runs.
  explicit Format(const awg::Obfuscation& o);
  // The format of the service's settings, through awg::ObfuscationOf: what
  // it refuses is refused here.
  static Result<Format> From(const awg::Params& p);

  Kind Classify(std::span<const std::uint8_t> d) const;
  // A transport message with at least one payload byte (not a keepalive) and
  // at most max_size bytes behind the junk.
  bool Copyable(std::span<const std::uint8_t> d, std::size_t max_size) const;
  // The packet a transport message carries; only for Classify()==Transport.
  PacketKey KeyOf(std::span<const std::uint8_t> d) const;

  // With transport junk, bit 0 of the first byte marks copies.
  bool HasMark() const { return wire_.s4 > 0; }
  static bool Marked(std::span<const std::uint8_t> d) { return !d.empty() && (d[0] & 1); }
  static void SetMark(std::span<std::uint8_t> d) { d[0] |= 1; }
  static void ClearMark(std::span<std::uint8_t> d) { d[0] &= 0xFE; }

  std::size_t TransportJunk() const { return wire_.s4; }
  const awg::TypeRange& TransportType() const { return wire_.h4; }

 private:
  // The obfuscation's prefixes and type ranges; templates are not kept.
  awg::Obfuscation wire_;
};

}  // namespace velmo::antiloss
