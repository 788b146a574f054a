// The service's UDP echo packet. Request and reply share one layout, numbers
// big-endian:
//   0  4  magic "VMP1"
//   4  1  type: 1 request or plain reply, 2 reply with the observed address
//   5  3  zero
//   8  8  sequence number
//   16 8  send time of the request, Unix nanoseconds (signed)
//   24 8  session of the prober
//   32 16 type 2: address the server saw the request from (IPv4 mapped)
//   48 2  type 2: port the server saw the request from
//   50 .. zero padding; a packet has at least 64 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::probe {

inline constexpr std::uint8_t kMagic[4] = {'V', 'M', 'P', '1'};
inline constexpr std::size_t kMinPacket = 64;
inline constexpr std::size_t kMaxPacket = 1400;
inline constexpr std::uint8_t kTypePlain = 1;
inline constexpr std::uint8_t kTypeObserved = 2;

// What a reply tells. SentAt is set only for UDP replies, Observed only for
// type 2 replies. ReceivedAt is when the reply reached this host, when the
// socket tells (zero otherwise); it is no part of the packet.
struct Reply {
  std::uint64_t Seq = 0;
  std::uint64_t Session = 0;
  WallTime SentAt{};
  AddrPort Observed;
  MonoTime ReceivedAt{};
};

// A request size clamped to what the protocol allows.
std::size_t ClampRequestSize(std::size_t n);

// Zero-fills buf and writes a type 1 request over it.
Result<void> EncodeRequest(std::span<std::uint8_t> buf, std::uint64_t seq, std::uint64_t session, WallTime sent_at);

// Checks, in this order, the length, the magic and the type.
Result<Reply> DecodeReply(std::span<const std::uint8_t> pkt);

// Turns a received request into the reply in place: type 1, or type 2 with
// the observed address when it is set. The request must have passed
// DecodeReply.
void MakeReply(std::span<std::uint8_t> pkt, const AddrPort& observed);

// Big-endian helpers shared by the codecs.
void PutU16(std::uint8_t* p, std::uint16_t v);
void PutU64(std::uint8_t* p, std::uint64_t v);
std::uint16_t GetU16(const std::uint8_t* p);
std::uint64_t GetU64(const std::uint8_t* p);

}  // namespace velmo::probe
