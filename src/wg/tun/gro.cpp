/*
 * Joins runs of TCP segments into one large packet and cuts large packets back into segments,
 * along with the offload header that describes them. To join, GroRun first counts the packets that
 * belong together, and GroJoin copies them, relying on that count. To cut, GsoSegments gives the
 * number of segments and GsoSegment builds one of them by its index. Sum and Fold together make
 * the checksums: the first accumulates, the second reduces to 16 bits. No state is kept between
 * calls.
 */
#include "wg/tun/gro.h"

#include <bit>
#include <cstring>

namespace velmo::wg {

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// The layout of a TCP segment that may be joined: plain IPv4 (no options,
// not a fragment) or IPv6 without extension headers, carrying TCP data.
struct Seg {
  int version = 0;
  std::size_t ip_len = 0, tcp_len = 0, payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

// On false, s may be partly filled and must not be used.
bool Parse(std::span<const std::uint8_t> p, Seg& s) {
  if (p.size() < 20) return false;
  s.version = p[0] >> 4;
  std::size_t total;
  if (s.version == 4) {
    if ((p[0] & 0x0f) != 5 || p[9] != 6) return false;
    // The mask covers the more-fragments bit and the offset but leaves out don't-fragment, which a
    // joinable packet may carry.
    if ((Get16(&p[6]) & 0x3fff) != 0) return false;  // a fragment
    s.ip_len = 20;
    total = Get16(&p[2]);
  } else if (s.version == 6) {
    if (p.size() < 40 || p[6] != 6) return false;
    s.ip_len = 40;
    total = 40 + static_cast<std::size_t>(Get16(&p[4]));
  } else {
    return false;
  }
  // The header's length must match the buffer exactly, or trailing padding would be joined as if
  // it were payload.
  if (total != p.size() || p.size() < s.ip_len + 20) return false;
  const std::uint8_t* t = p.data() + s.ip_len;
  s.tcp_len = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (s.tcp_len < 20 || s.ip_len + s.tcp_len > p.size()) return false;
  s.payload = p.size() - s.ip_len - s.tcp_len;
  s.seq = Get32(t + 4);
  s.flags = t[13];
  // A bare ACK has no data to join. 0xe0 covers URG, ECE and CWR, which concern one particular
  // segment and would lose their place in a joined packet.
  if (s.payload == 0 || (s.flags & (kFin | kSyn | kRst)) || (t[13] & 0xe0) || !(s.flags & kAck)) return false;
  if (t[12] & 0x0f) return false;  // reserved bits (accurate ECN) kept apart
  return true;
}

// Same flow and the same headers apart from the lengths, the IP id and
// checksum, the sequence number, PSH and the TCP checksum.
bool SameHeaders(std::span<const std::uint8_t> a, const Seg& sa, std::span<const std::uint8_t> b, const Seg& sb) {
  // Equal TCP header lengths keep the options comparison below within both headers.
  if (sa.version != sb.version || sa.tcp_len != sb.tcp_len) return false;
  if (sa.version == 4) {
    if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || std::memcmp(&a[12], &b[12], 8) != 0) return false;
  } else {
    // The first 4 bytes are version, traffic class and flow label; byte 7 is the hop limit, and
    // the 32 bytes from 8 are both addresses.
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7] || std::memcmp(&a[8], &b[8], 32) != 0) return false;
  }
  const std::uint8_t *ta = a.data() + sa.ip_len, *tb = b.data() + sb.ip_len;
  if (std::memcmp(ta, tb, 4) != 0) return false;               // ports
  if (std::memcmp(ta + 8, tb + 8, 5) != 0) return false;       // ack, data offset
  if ((ta[13] & ~kPsh) != (tb[13] & ~kPsh)) return false;      // flags but PSH
  if (std::memcmp(ta + 14, tb + 14, 2) != 0) return false;     // window
  if (std::memcmp(ta + 18, tb + 18, sa.tcp_len - 18) != 0) return false;  // urgent pointer, options
  return true;
}

// The ones' complement sum of n bytes as big-endian 16-bit words, plus s.
// Words are added eight bytes at a time in the machine's order; the sum of
// swapped words is the swapped sum (RFC 1071), so one swap at the end fixes
// the order.
std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  std::uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Adding 32-bit halves to a 64-bit total lets the carries gather in the upper bits instead of
    // being lost.
    acc += w >> 32;
    acc += w & 0xffffffffu;
  }
  // The tail is read in big-endian order, so it is kept apart from acc and added after the swap. A
  // last odd byte counts as the high half of a word.
  std::uint32_t tail = 0;
  for (; n > 1; p += 2, n -= 2) tail += static_cast<std::uint32_t>(p[0] << 8 | p[1]);
  if (n) tail += static_cast<std::uint32_t>(p[0] << 8);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto folded = static_cast<std::uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little)
    folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  // Not reduced to 16 bits, so the result can be passed on as s; Fold must come before it is
  // stored.
  return s + tail + folded;
}

std::uint16_t Fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

}  // namespace

void VnetHdr::Put(std::uint8_t* out) const {
  out[0] = flags;
  out[1] = gso_type;
  // The 16-bit fields keep the machine's byte order, and memcpy lets out have any alignment.
  std::memcpy(out + 2, &hdr_len, 2);
  std::memcpy(out + 4, &gso_size, 2);
  std::memcpy(out + 6, &csum_start, 2);
  std::memcpy(out + 8, &csum_offset, 2);
}

VnetHdr VnetHdr::Get(const std::uint8_t* in) {
  VnetHdr h;
  h.flags = in[0];
  h.gso_type = in[1];
  std::memcpy(&h.hdr_len, in + 2, 2);
  std::memcpy(&h.gso_size, in + 4, 2);
  std::memcpy(&h.csum_start, in + 6, 2);
  std::memcpy(&h.csum_offset, in + 8, 2);
  return h;
}

bool CompleteChecksum(std::span<std::uint8_t> pkt, const VnetHdr& h) {
  std::size_t start = h.csum_start, at = start + h.csum_offset;
  // This also ensures that start lies inside the packet, so the subtraction below cannot wrap.
  if (at + 2 > pkt.size()) return false;
  // The field holds the pseudo-header's sum, which the total includes.
  std::uint16_t c = static_cast<std::uint16_t>(~Fold(Sum(pkt.data() + start, pkt.size() - start)));
  // 0 and 0xffff are equal in ones' complement, but a UDP checksum of 0 means that none was
  // computed.
  Put16(pkt.data() + at, c == 0 ? 0xffff : c);
  return true;
}

std::optional<VnetHdr> PartialHeader(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 20 || pkt[0] >> 4 != 4) return std::nullopt;
  std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
  // The mask is the offset alone: a first fragment still begins with the transport header, later
  // ones do not.
  bool later_fragment = (Get16(pkt.data() + 6) & 0x1fff) != 0;
  // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP header; 0 stands for other
  // protocols.
  std::size_t field = pkt[9] == 6 ? 16 : pkt[9] == 17 ? 6 : 0;
  if (ihl < 20 || field == 0 || later_fragment || ihl + field + 2 > pkt.size()) return std::nullopt;
  VnetHdr h;
  h.flags = VnetHdr::kNeedsCsum;
  h.csum_start = static_cast<std::uint16_t>(ihl);
  h.csum_offset = static_cast<std::uint16_t>(field);
  return h;
}

namespace {

// The headers of a large TCP packet: IP length and TCP length, 0 when not.
bool GsoLayout(std::span<const std::uint8_t> p, const VnetHdr& h, std::size_t& ip_len, std::size_t& tcp_len) {
  // The top bit only flags ECN and does not change the kind of packet.
  std::uint8_t type = h.gso_type & 0x7f;
  if (p.size() < 40 || h.gso_size == 0) return false;
  int v = p[0] >> 4;
  if (type == VnetHdr::kGsoTcp4 && v == 4 && p[9] == 6) {
    ip_len = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  } else if (type == VnetHdr::kGsoTcp6 && v == 6 && p[6] == 6) {
    ip_len = 40;
  } else {
    return false;
  }
  if (ip_len < 20 || ip_len + 20 > p.size()) return false;
  tcp_len = static_cast<std::size_t>(p[ip_len + 12] >> 4) * 4;
  return tcp_len >= 20 && ip_len + tcp_len <= p.size();
}

}  // namespace

std::size_t GsoSegments(std::span<const std::uint8_t> pkt, const VnetHdr& h) {
  std::size_t ip_len, tcp_len;
  if (!GsoLayout(pkt, h, ip_len, tcp_len)) return 0;
  std::size_t payload = pkt.size() - ip_len - tcp_len;
  // Rounds up: 3000 bytes at 1400 give 4399 / 1400 = 3 segments. Headers without payload still
  // make one.
  return payload == 0 ? 1 : (payload + h.gso_size - 1) / h.gso_size;
}

// When segment 0 is built in place, build it last: it clears FIN and PSH in pkt's own header,
// which the last segment still has to copy.
std::size_t GsoSegment(std::span<const std::uint8_t> pkt, const VnetHdr& h, std::size_t j, std::span<std::uint8_t> out) {
  std::size_t ip_len, tcp_len;
  if (!GsoLayout(pkt, h, ip_len, tcp_len)) return 0;
  std::size_t hl = ip_len + tcp_len, payload = pkt.size() - hl, mss = h.gso_size;
  std::size_t n = payload == 0 ? 1 : (payload + mss - 1) / mss;
  if (j >= n) return 0;
  // With 3000 bytes at 1400, segment 2 starts at 2800 and takes the remaining 200.
  std::size_t off = j * mss, chunk = std::min(mss, payload - std::min(payload, off));
  std::size_t len = hl + chunk;
  if (out.size() < len) return 0;
  // Payload first: for segment 0 out may be pkt itself.
  if (out.data() != pkt.data() || j != 0) {
    std::memmove(out.data() + hl, pkt.data() + hl + off, chunk);
    std::memcpy(out.data(), pkt.data(), hl);
  }
  std::uint8_t* ip = out.data();
  std::uint8_t* tcp = ip + ip_len;
  bool last = j + 1 == n;
  if (ip[0] >> 4 == 4) {
    Put16(ip + 2, static_cast<std::uint16_t>(len));
    Put16(ip + 4, static_cast<std::uint16_t>(Get16(pkt.data() + 4) + j));
    // The field must be zero while the header is summed.
    Put16(ip + 10, 0);
    Put16(ip + 10, static_cast<std::uint16_t>(~Fold(Sum(ip, ip_len))));
  } else {
    Put16(ip + 4, static_cast<std::uint16_t>(len - 40));
  }
  // Wraps modulo 2^32, as TCP sequence numbers do.
  std::uint32_t seq = Get32(pkt.data() + ip_len + 4) + static_cast<std::uint32_t>(off);
  tcp[4] = static_cast<std::uint8_t>(seq >> 24);
  tcp[5] = static_cast<std::uint8_t>(seq >> 16);
  tcp[6] = static_cast<std::uint8_t>(seq >> 8);
  tcp[7] = static_cast<std::uint8_t>(seq);
  // FIN and PSH apply to the end of the data, so only the last segment keeps them.
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
  if (j > 0) tcp[13] &= static_cast<std::uint8_t>(~0x80);  // CWR on the first only
  std::size_t tl = len - ip_len;
  // The pseudo-header is both addresses, protocol number 6 and the TCP length.
  std::uint32_t pseudo = ip[0] >> 4 == 4 ? Sum(ip + 12, 8, 6 + static_cast<std::uint32_t>(tl))
                                         : Sum(ip + 8, 32, 6 + static_cast<std::uint32_t>(tl));
  Put16(tcp + 16, 0);
  Put16(tcp + 16, static_cast<std::uint16_t>(~Fold(Sum(tcp, tl, pseudo))));
  return len;
}

// Returns at least 1, so a packet that cannot be joined is a run of its own.
std::size_t GroRun(std::span<const std::span<std::uint8_t>> pkts, std::size_t first) {
  Seg head;
  if (first >= pkts.size() || !Parse(pkts[first], head) || (head.flags & kPsh)) return 1;
  std::size_t n = 1, total = pkts[first].size();
  std::uint32_t next_seq = head.seq + static_cast<std::uint32_t>(head.payload);
  for (std::size_t i = first + 1; i < pkts.size(); ++i) {
    Seg s;
    if (!Parse(pkts[i], s) || !SameHeaders(pkts[first], head, pkts[i], s)) break;
    // The first payload sets the segment size, so no later one may be larger, and a gap in
    // sequence numbers ends the run.
    if (s.seq != next_seq || s.payload > head.payload) break;
    if (total + s.payload > 65535) break;
    total += s.payload;
    next_seq += static_cast<std::uint32_t>(s.payload);
    ++n;
    // A shorter segment or a push ends the run.
    if (s.payload < head.payload || (s.flags & kPsh)) break;
  }
  return n;
}

std::size_t GroJoin(std::span<const std::span<std::uint8_t>> pkts, std::size_t first, std::size_t count,
                    std::span<std::uint8_t> out, VnetHdr& hdr) {
  Seg head;
  // Only the first packet is parsed. The others must come from GroRun with the same first, because
  // their headers are skipped by the same length hl.
  if (count < 2 || !Parse(pkts[first], head)) return 0;
  std::size_t hl = head.ip_len + head.tcp_len;
  std::size_t total = hl;
  for (std::size_t i = first; i < first + count; ++i) total += pkts[i].size() - hl;
  // IPv4's length field counts its header, while IPv6's leaves out the 40 bytes. Returning here
  // leaves out and hdr untouched.
  if (total > out.size() || total > 65535 + (head.version == 6 ? 40u : 0u)) return 0;
  std::memcpy(out.data(), pkts[first].data(), hl);
  std::size_t at = hl;
  bool psh = false;
  for (std::size_t i = first; i < first + count; ++i) {
    std::memcpy(out.data() + at, pkts[i].data() + hl, pkts[i].size() - hl);
    at += pkts[i].size() - hl;
    psh = psh || (pkts[i][head.ip_len + 13] & kPsh);
  }
  std::uint8_t* ip = out.data();
  std::uint8_t* tcp = ip + head.ip_len;
  // The header came from the first packet, so a push from a later one has to be carried over.
  if (psh) tcp[13] |= kPsh;
  std::size_t tcp_total = total - head.ip_len;
  std::uint32_t pseudo;
  if (head.version == 4) {
    Put16(ip + 2, static_cast<std::uint16_t>(total));
    Put16(ip + 10, 0);
    Put16(ip + 10, static_cast<std::uint16_t>(~Fold(Sum(ip, 20))));
    pseudo = Sum(ip + 12, 8, 6 + static_cast<std::uint32_t>(tcp_total));
    hdr.gso_type = VnetHdr::kGsoTcp4;
  } else {
    Put16(ip + 4, static_cast<std::uint16_t>(tcp_total));
    pseudo = Sum(ip + 8, 32, 6 + static_cast<std::uint32_t>(tcp_total));
    hdr.gso_type = VnetHdr::kGsoTcp6;
  }
  // The kernel adds the segment's own sum to this partial one.
  Put16(tcp + 16, Fold(pseudo));
  hdr.flags = VnetHdr::kNeedsCsum;
  hdr.hdr_len = static_cast<std::uint16_t>(hl);
  // Payloads of 1400, 1400 and 200 give 1400 here; the short last one follows from the total
  // length.
  hdr.gso_size = static_cast<std::uint16_t>(head.payload);
  hdr.csum_start = static_cast<std::uint16_t>(head.ip_len);
  hdr.csum_offset = 16;
  return total;
}

}  // namespace velmo::wg
