/*
 * Reads IPv4 headers in place, patches addresses, ports and checksums without summing the payload
 * again, and builds echo replies. Rewrite and CompletePartial start with ParseIPv4, and its length
 * checks are what keep their later offsets inside the packet. SumWords accumulates and FoldSum
 * folds and complements; the incremental updates end in the same FoldSum. No state is kept between
 * calls.
 */
#include "split/packet.h"

namespace velmo::split {

bool ParseIPv4(std::span<const std::uint8_t> p, IPHdr& h) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x4f the largest header, 60.
  std::size_t hlen = std::size_t{p[0] & 0x0fu} * 4;
  std::size_t total = Get16(&p[2]);
  // Leaves hlen <= total <= p.size(), so total - hlen cannot wrap below. Bytes past total are
  // tolerated as padding.
  if (hlen < 20 || total < hlen || total > p.size()) return false;
  std::uint16_t frag = Get16(&p[6]);
  h = IPHdr{};
  h.id = Get16(&p[4]);
  h.ttl = p[8];
  h.proto = p[9];
  h.src = Get32(&p[12]);
  h.dst = Get32(&p[16]);
  h.first = (frag & 0x1fff) == 0;
  h.more = (frag & 0x2000) != 0;
  h.hlen = static_cast<std::uint16_t>(hlen);
  h.total = static_cast<std::uint16_t>(total);
  // A later fragment has payload where the ports would be, so they keep the 0 set by the reset of
  // h.
  if (!h.first) return true;
  const std::uint8_t* l4 = p.data() + hlen;
  std::size_t room = total - hlen;
  if (h.proto == kTCP) {
    if (room < 20) return false;
    h.sport = Get16(l4);
    h.dport = Get16(l4 + 2);
    std::uint8_t f = l4[13];
    h.fin = f & 0x01;
    h.syn = f & 0x02;
    h.rst = f & 0x04;
    h.ack = f & 0x10;
  } else if (h.proto == kUDP) {
    if (room < 8) return false;
    h.sport = Get16(l4);
    h.dport = Get16(l4 + 2);
  }
  return true;
}

bool IsPublic(std::uint32_t a) {
  std::uint8_t o = static_cast<std::uint8_t>(a >> 24);
  if (o == 0 || o == 10 || o == 127 || o >= 224) return false;      // this network, private, loopback, multicast and up
  if ((a & 0xfff00000u) == 0xac100000u) return false;               // 172.16/12
  if ((a & 0xffff0000u) == 0xc0a80000u) return false;               // 192.168/16
  if ((a & 0xffff0000u) == 0xa9fe0000u) return false;               // 169.254/16 link-local
  if ((a & 0xffc00000u) == 0x64400000u) return false;               // 100.64/10
  return true;
}

bool IsPublic(const IPAddr& a) { return a.Is4() && IsPublic(a.As4()); }

bool Urgent(std::span<const std::uint8_t> p) {
  // The size test must come first, as it covers the read of p[9].
  return p.size() >= 20 && p.size() <= 600 && (p[9] == kUDP || p[9] == kICMP);
}

// When sums are chained over pieces, each piece but the last needs an even length, because an odd
// last byte is padded to a whole word. Carries gather in 64 bits and are added back in at the
// bottom.
std::uint32_t SumWords(std::span<const std::uint8_t> d, std::uint32_t sum) {
  std::size_t i = 0;
  std::uint64_t s = sum;
  for (; i + 1 < d.size(); i += 2) s += std::uint32_t{d[i]} << 8 | d[i + 1];
  if (i < d.size()) s += std::uint32_t{d[i]} << 8;
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

// Folding repeats because adding the carry can carry again: 0x1ffff gives 0x10000, then 1, and the
// result is 0xfffe.
std::uint16_t FoldSum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t Checksum(std::span<const std::uint8_t> data) { return FoldSum(SumWords(data)); }

std::uint16_t ChecksumUpdate16(std::uint16_t check, std::uint16_t old_v, std::uint16_t new_v) {
  // The casts cut off the high bits that ~ sets after promotion to int. With check 0xb861 and a
  // field going from 0x0073 to 0x0074: 0x479e + 0xff8c + 0x0074 = 0x1479e, folded 0x479f,
  // complemented 0xb860.
  std::uint32_t s = std::uint32_t{static_cast<std::uint16_t>(~check)} + static_cast<std::uint16_t>(~old_v) + new_v;
  return FoldSum(s);
}

std::uint16_t ChecksumUpdate32(std::uint16_t check, std::uint32_t old_v, std::uint32_t new_v) {
  check = ChecksumUpdate16(check, static_cast<std::uint16_t>(old_v >> 16), static_cast<std::uint16_t>(new_v >> 16));
  return ChecksumUpdate16(check, static_cast<std::uint16_t>(old_v), static_cast<std::uint16_t>(new_v));
}

namespace {

// A pseudo-header's sum after a 32-bit field of it changed from old to new.
std::uint16_t PartialUpdate32(std::uint16_t sum, std::uint32_t old_v, std::uint32_t new_v) {
  // The field holds a plain sum, not a complemented one, so it is complemented on the way in and
  // again on the way out.
  return static_cast<std::uint16_t>(~ChecksumUpdate32(static_cast<std::uint16_t>(~sum), old_v, new_v));
}

}  // namespace

bool Rewrite(std::span<std::uint8_t> p, std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
             bool partial) {
  IPHdr h;
  if (!ParseIPv4(p, h)) return false;
  // h keeps the old addresses and ports, so the updates further down still have them after the
  // packet's own bytes are overwritten.
  std::uint16_t ipsum = Get16(&p[10]);
  ipsum = ChecksumUpdate32(ipsum, h.src, src);
  ipsum = ChecksumUpdate32(ipsum, h.dst, dst);
  Put16(&p[10], ipsum);
  Put32(&p[12], src);
  Put32(&p[16], dst);
  if (!h.first || (h.proto != kTCP && h.proto != kUDP)) return true;
  std::uint8_t* l4 = p.data() + h.hlen;
  std::uint8_t* sum = l4 + (h.proto == kTCP ? 16 : 6);
  std::uint16_t c = Get16(sum);
  bool none = h.proto == kUDP && c == 0;
  if (partial) {
    // Ports are not part of the pseudo-header, so they must stay out of this sum.
    Put16(sum, PartialUpdate32(PartialUpdate32(c, h.src, src), h.dst, dst));
  } else if (!none) {
    c = ChecksumUpdate32(c, h.src, src);
    c = ChecksumUpdate32(c, h.dst, dst);
    c = ChecksumUpdate16(c, h.sport, sport);
    c = ChecksumUpdate16(c, h.dport, dport);
    if (h.proto == kUDP && c == 0) c = 0xffff;  // 0 would mean no checksum
    Put16(sum, c);
  }
  Put16(l4, sport);
  Put16(l4 + 2, dport);
  return true;
}

bool CompletePartial(std::span<std::uint8_t> p) {
  IPHdr h;
  if (!ParseIPv4(p, h) || !h.first || (h.proto != kTCP && h.proto != kUDP)) return false;
  // Ends at the total length, so that trailing padding is not summed.
  std::span<std::uint8_t> l4 = p.subspan(h.hlen, std::size_t{h.total} - h.hlen);
  std::uint8_t* sum = l4.data() + (h.proto == kTCP ? 16 : 6);
  // The sum runs over the checksum field too, and the pseudo-header's sum stored there is thereby
  // counted in. It must be taken before the field is overwritten.
  std::uint16_t c = FoldSum(SumWords(l4));
  if (h.proto == kUDP && c == 0) c = 0xffff;  // 0 would mean no checksum
  Put16(sum, c);
  return true;
}

void EchoReply(std::uint32_t src, std::uint32_t dst, std::uint16_t id, std::uint16_t seq,
               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  std::size_t total = 28 + payload.size();
  // The zeros matter: both checksum fields must be 0 while they are summed, and ICMP type and code
  // stay 0. payload must not point into out, which is overwritten here.
  out.assign(total, 0);
  std::uint8_t* p = out.data();
  p[0] = 0x45;
  Put16(p + 2, static_cast<std::uint16_t>(total));
  p[8] = 64;
  p[9] = kICMP;
  Put32(p + 12, src);
  Put32(p + 16, dst);
  Put16(p + 10, Checksum(std::span(p, 20)));
  std::uint8_t* icmp = p + 20;
  Put16(icmp + 4, id);
  Put16(icmp + 6, seq);
  std::copy(payload.begin(), payload.end(), icmp + 8);
  // Comes last, since it covers id, seq and the payload.
  Put16(icmp + 2, Checksum(std::span(icmp, total - 20)));
}

}  // namespace velmo::split
