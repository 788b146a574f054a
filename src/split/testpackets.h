// Builders of IPv4 packets for the split package's tests and benchmark.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "split/packet.h"

namespace velmo::split::testpkt {

inline std::uint32_t V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

struct Opt {
  std::uint8_t ttl = 64;
  std::uint16_t id = 1;
  std::uint16_t frag = 0;   // fragment offset in 8-byte units
  bool more = false;        // more fragments
  std::size_t options = 0;  // bytes of IP options (a multiple of 4)
  std::uint8_t tcp_flags = 0x02;
  std::uint32_t seq = 0;  // TCP sequence number
};

// An IPv4 packet with an l4 header of l4len bytes (filled by the caller's
// fill) and payload bytes; checksums are set.
inline std::vector<std::uint8_t> IPv4(std::uint8_t proto, std::uint32_t src, std::uint32_t dst,
                                      std::span<const std::uint8_t> l4, const Opt& o = {}) {
  std::size_t hlen = 20 + o.options;
  std::vector<std::uint8_t> p(hlen + l4.size(), 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (hlen / 4));
  Put16(&p[2], static_cast<std::uint16_t>(p.size()));
  Put16(&p[4], o.id);
  Put16(&p[6], static_cast<std::uint16_t>((o.more ? 0x2000 : 0) | (o.frag & 0x1fff)));
  p[8] = o.ttl;
  p[9] = proto;
  Put32(&p[12], src);
  Put32(&p[16], dst);
  for (std::size_t i = 20; i < hlen; ++i) p[i] = 1;  // no-operation options
  Put16(&p[10], Checksum(std::span(p.data(), hlen)));
  std::copy(l4.begin(), l4.end(), p.begin() + static_cast<std::ptrdiff_t>(hlen));
  return p;
}

// The folded sum of a whole TCP or UDP packet's pseudo-header: what the
// system leaves in the checksum field when it leaves the checksum to the
// adapter.
inline std::uint16_t PseudoSum(std::span<const std::uint8_t> p) {
  std::uint8_t pseudo[12];
  std::copy(p.begin() + 12, p.begin() + 20, pseudo);
  pseudo[8] = 0;
  pseudo[9] = p[9];
  Put16(pseudo + 10, static_cast<std::uint16_t>(Get16(&p[2]) - (p[0] & 0x0f) * 4));
  return static_cast<std::uint16_t>(~FoldSum(SumWords(pseudo)));
}

inline std::vector<std::uint8_t> UDP(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                                     std::size_t payload = 16, const Opt& o = {}) {
  std::vector<std::uint8_t> l4(8 + payload, 0xab);
  Put16(&l4[0], sport);
  Put16(&l4[2], dport);
  Put16(&l4[4], static_cast<std::uint16_t>(l4.size()));
  Put16(&l4[6], 0);
  return IPv4(kUDP, src, dst, l4, o);
}

inline std::vector<std::uint8_t> TCP(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                                     std::size_t payload = 0, const Opt& o = {}) {
  std::vector<std::uint8_t> l4(20 + payload, 0);
  Put16(&l4[0], sport);
  Put16(&l4[2], dport);
  Put32(&l4[4], o.seq);
  l4[12] = 5 << 4;
  l4[13] = o.tcp_flags;
  return IPv4(kTCP, src, dst, l4, o);
}

inline std::vector<std::uint8_t> EchoRequest(std::uint32_t src, std::uint32_t dst, std::uint16_t id, std::uint16_t seq,
                                             std::span<const std::uint8_t> payload, std::uint8_t code = 0,
                                             const Opt& o = {}) {
  std::vector<std::uint8_t> l4(8 + payload.size(), 0);
  l4[0] = 8;
  l4[1] = code;
  Put16(&l4[4], id);
  Put16(&l4[6], seq);
  std::copy(payload.begin(), payload.end(), l4.begin() + 8);
  Put16(&l4[2], Checksum(l4));
  return IPv4(kICMP, src, dst, l4, o);
}

}  // namespace velmo::split::testpkt
