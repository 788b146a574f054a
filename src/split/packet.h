// Reading and building IPv4 packets: header reading in place, the Internet
// checksum (whole and updated incrementally), the echo reply. Free of I/O and
// of system headers; addresses are host-order 32-bit numbers here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/netaddr.h"

namespace velmo::split {

inline constexpr std::uint8_t kICMP = 1, kTCP = 6, kUDP = 17;

// What ParseIPv4 reads of a packet.
struct IPHdr {
  std::uint32_t src = 0, dst = 0;
  std::uint8_t proto = 0, ttl = 0;
  std::uint16_t id = 0;
  bool first = false;  // fragment offset 0 (every unfragmented packet)
  bool more = false;   // more fragments follow
  std::uint16_t hlen = 0;   // header length in bytes
  std::uint16_t total = 0;  // total length
  std::uint16_t sport = 0, dport = 0;  // 0 when not read
  bool syn = false, ack = false, fin = false, rst = false;
};

// Reads an IPv4 header and, for a first fragment of TCP or UDP, the ports
// (and the TCP flags). False for anything else than a well-formed IPv4
// packet, and for a first fragment of TCP or UDP too short for its header.
bool ParseIPv4(std::span<const std::uint8_t> p, IPHdr& h);

// A public address: global unicast IPv4, not private, not in 0/8, 100.64/10
// or 224/3 and above.
bool IsPublic(std::uint32_t a);
bool IsPublic(const IPAddr& a);

// Small UDP and ICMP packets (20 to 600 bytes) go to the tunnel's fast queue.
bool Urgent(std::span<const std::uint8_t> p);

// The Internet checksum of data (ones'-complement sum, folded, complemented;
// an odd last byte is the high byte of a word).
std::uint16_t Checksum(std::span<const std::uint8_t> data);
// The ones'-complement sum of data, unfolded, for sums over several pieces.
std::uint32_t SumWords(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
// Folds and complements a sum.
std::uint16_t FoldSum(std::uint32_t sum);
// A checksum after a 16-bit or 32-bit field it covers changed from old to new
// (RFC 1624: HC' = ~(~HC + ~m + m')).
std::uint16_t ChecksumUpdate16(std::uint16_t check, std::uint16_t old_v, std::uint16_t new_v);
std::uint16_t ChecksumUpdate32(std::uint16_t check, std::uint32_t old_v, std::uint32_t new_v);

// Big-endian field access.
inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}

// Rewrites in place the addresses and, on a first fragment of TCP or UDP,
// the ports of an IPv4 packet, updating the IP header checksum and the
// TCP/UDP checksum incrementally (a UDP checksum of 0, none, stays 0). A
// later fragment carries no ports or checksum of its own: only its
// addresses change (the first fragment's checksum covers them). False, and
// nothing changed, for a packet ParseIPv4 refuses. With partial, the TCP/UDP
// checksum is one the system left for the adapter to fill in: its field holds
// the pseudo-header's sum, which only the addresses change.
bool Rewrite(std::span<std::uint8_t> p, std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
             bool partial = false);

// Fills in the TCP/UDP checksum of an IPv4 packet whose field holds only the
// pseudo-header's sum (left partial by the system). False, and nothing
// changed, for anything but such a packet.
bool CompletePartial(std::span<std::uint8_t> p);

// Writes into out an echo reply from src to dst: a 20-byte IPv4 header (TTL
// 64, identification 0), ICMP type 0 with id, seq and payload.
void EchoReply(std::uint32_t src, std::uint32_t dst, std::uint16_t id, std::uint16_t seq,
               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

}  // namespace velmo::split
