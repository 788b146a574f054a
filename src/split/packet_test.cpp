/*
 * Checks packet parsing, address classes, checksums, echo replies and in-place rewriting, and also
 * the merging and lookup of address spans. Expected checksums are either fixed values or sums
 * computed afresh over the changed bytes, which the incremental results must equal. For the
 * rewrite cases WithSum first puts a correct TCP or UDP checksum into the packet, using L4Sum,
 * which later judges the rewritten packet as well.
 */
#include "split/packet.h"

#include <gtest/gtest.h>

#include "split/spans.h"
#include "split/testpackets.h"

namespace velmo::split {
namespace {

using testpkt::V4;

TEST(Packet, ParseReadsHeadersPortsAndFlags) {
  // Flags 0x11 are FIN (0x01) and ACK (0x10), so SYN and RST must read as clear.
  auto tcp = testpkt::TCP(V4(10, 0, 0, 2), 40000, V4(93, 184, 216, 34), 443, 5, {.ttl = 9, .id = 77, .tcp_flags = 0x11});
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(tcp, h));
  EXPECT_EQ(h.src, V4(10, 0, 0, 2));
  EXPECT_EQ(h.dst, V4(93, 184, 216, 34));
  EXPECT_EQ(h.proto, kTCP);
  EXPECT_EQ(h.ttl, 9);
  EXPECT_EQ(h.id, 77);
  EXPECT_EQ(h.sport, 40000);
  EXPECT_EQ(h.dport, 443);
  EXPECT_TRUE(h.first);
  EXPECT_FALSE(h.more);
  EXPECT_TRUE(h.fin && h.ack);
  EXPECT_FALSE(h.syn || h.rst);

  // Options move the ports; a later fragment has none.
  auto opt = testpkt::UDP(1, 5000, 2, 53, 4, {.options = 8});
  ASSERT_TRUE(ParseIPv4(opt, h));
  // 20 bytes of fixed header and 8 of options; the ports are then read from byte 28.
  EXPECT_EQ(h.hlen, 28);
  EXPECT_EQ(h.sport, 5000);
  EXPECT_EQ(h.dport, 53);
  auto later = testpkt::UDP(1, 5000, 2, 53, 4, {.frag = 185, .more = true});
  ASSERT_TRUE(ParseIPv4(later, h));
  EXPECT_FALSE(h.first);
  EXPECT_TRUE(h.more);
  // h still held sport 5000 from the parse before, so a 0 here also shows that ParseIPv4 resets
  // the whole header.
  EXPECT_EQ(h.sport, 0);
  auto firstfrag = testpkt::UDP(1, 5000, 2, 53, 4, {.more = true});
  ASSERT_TRUE(ParseIPv4(firstfrag, h));
  // Offset 0 with more set is the one kind of fragment that carries ports.
  EXPECT_TRUE(h.first && h.more);
  EXPECT_EQ(h.dport, 53);
}

TEST(Packet, ParseRefusesMalformedPackets) {
  auto good = testpkt::UDP(1, 1, 2, 2);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> p;
  };
  std::vector<Case> cases;
  // One byte under the smallest IPv4 header.
  cases.push_back({"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 19)});
  auto v6 = good;
  v6[0] = 0x60;
  cases.push_back({"ipv6", v6});
  auto ihl = good;
  // Version 4 is right, but 4 words make a header of only 16 bytes.
  ihl[0] = 0x44;
  cases.push_back({"header under 20", ihl});
  auto longer = good;
  // Claims one byte more than the vector holds.
  Put16(&longer[2], static_cast<std::uint16_t>(good.size() + 1));
  cases.push_back({"total beyond the bytes", longer});
  auto under = good;
  // A total of 16 is less than the 20-byte header, so total - hlen would wrap if it were not
  // refused.
  Put16(&under[2], 16);
  cases.push_back({"total under the header", under});
  // 7 bytes is one under the UDP header, and the 19 below one under the smallest TCP header.
  auto udp_cut = testpkt::IPv4(kUDP, 1, 2, std::vector<std::uint8_t>(7, 0));
  cases.push_back({"udp first fragment without its header", udp_cut});
  auto tcp_cut = testpkt::IPv4(kTCP, 1, 2, std::vector<std::uint8_t>(19, 0));
  cases.push_back({"tcp first fragment without its header", tcp_cut});
  IPHdr h;
  for (const Case& c : cases) EXPECT_FALSE(ParseIPv4(c.p, h)) << c.name;

  // Not refused: a later fragment too short for a header, and other protocols.
  EXPECT_TRUE(ParseIPv4(testpkt::IPv4(kTCP, 1, 2, std::vector<std::uint8_t>(3, 0), {.frag = 10}), h));
  // A protocol other than TCP and UDP needs no room after the header, so even an empty payload
  // parses.
  EXPECT_TRUE(ParseIPv4(testpkt::IPv4(47, 1, 2, {}), h));
  // Trailing bytes beyond the total length are ignored.
  auto padded = good;
  // The total length field is left as it was, so only the span grows.
  padded.resize(padded.size() + 10);
  EXPECT_TRUE(ParseIPv4(padded, h));
}

TEST(Packet, PublicAddresses) {
  struct Case {
    const char* a;
    bool pub;
  } cases[] = {{"8.8.8.8", true},        {"93.184.216.34", true}, {"100.63.255.255", true}, {"100.128.0.0", true},
               {"10.0.0.1", false},      {"172.16.0.1", false},   {"172.31.255.255", false}, {"172.32.0.1", true},
               {"192.168.1.10", false},  {"127.0.0.1", false},    {"169.254.1.1", false},   {"100.64.0.1", false},
               {"0.1.2.3", false},       {"224.0.0.1", false},    {"239.255.255.250", false}, {"240.0.0.1", false},
               {"255.255.255.255", false}, {"::ffff:8.8.8.8", false}, {"2001:4860::8888", false}};
  for (const Case& c : cases) EXPECT_EQ(IsPublic(IPAddr::Parse(c.a).value()), c.pub) << c.a;
}

TEST(Packet, UrgentIsSmallUDPAndICMP) {
  // 28 is the 20-byte IPv4 header and the 8-byte UDP header, so the whole packet is 600 bytes, the
  // largest size still urgent.
  auto udp600 = testpkt::UDP(1, 1, 2, 2, 600 - 28);
  auto udp601 = testpkt::UDP(1, 1, 2, 2, 601 - 28);
  ASSERT_EQ(udp600.size(), 600u);
  EXPECT_TRUE(Urgent(udp600));
  EXPECT_FALSE(Urgent(udp601));
  EXPECT_FALSE(Urgent(testpkt::TCP(1, 1, 2, 2)));
  std::uint8_t pl[4] = {};
  EXPECT_TRUE(Urgent(testpkt::EchoRequest(1, 2, 3, 4, pl)));
  // Every byte is 17, so byte 9 reads as UDP and only the lower size limit can refuse it.
  EXPECT_FALSE(Urgent(std::vector<std::uint8_t>(19, 17)));
}

TEST(Packet, ChecksumsWholeAndIncremental) {
  // The classic example header (checksum 0xb861).
  std::vector<std::uint8_t> hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(Checksum(hdr), 0xb861);
  Put16(&hdr[10], 0xb861);
  // With its own checksum in place a header sums to 0xffff, whose complement is 0. The other tests
  // use this as their check of a valid header.
  EXPECT_EQ(Checksum(hdr), 0);
  std::uint8_t odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300
  EXPECT_EQ(Checksum(odd), static_cast<std::uint16_t>(~0x0402));

  // Rewriting an address and a port updated incrementally equals a checksum
  // computed afresh, for many values, including ones giving 0x0000/0xffff sums.
  for (std::uint32_t seed = 0; seed < 2000; ++seed) {
    // The multiplication wraps modulo 2^32 and spreads the seeds over the address range. Seed 0
    // gives a = 0 and b = 0xffffffff, which count as equal in ones'-complement arithmetic, so the
    // checksum must not move.
    std::uint32_t a = seed * 2654435761u, b = ~a ^ (seed << 7);
    auto p = testpkt::UDP(a, static_cast<std::uint16_t>(seed), V4(8, 8, 8, 8), 53);
    std::uint16_t ip = Get16(&p[10]);
    Put32(&p[12], b);
    std::uint16_t upd = ChecksumUpdate32(ip, a, b);
    // A fresh checksum needs its own field at 0, or the old value would be summed in.
    Put16(&p[10], 0);
    EXPECT_EQ(upd, Checksum(std::span(p.data(), 20))) << seed;
    std::uint16_t w_old = static_cast<std::uint16_t>(seed), w_new = static_cast<std::uint16_t>(seed * 31 + 7);
    // The fixed word 0x1234 plays the rest of the covered data and only the second word changes.
    // For seed 1 it goes from 1 to 38, and the checksum from ~0x1235 to ~0x125a.
    std::vector<std::uint8_t> words = {0x12, 0x34, static_cast<std::uint8_t>(w_old >> 8), static_cast<std::uint8_t>(w_old)};
    std::uint16_t c0 = Checksum(words);
    Put16(&words[2], w_new);
    EXPECT_EQ(ChecksumUpdate16(c0, w_old, w_new), Checksum(words)) << seed;
  }
}

TEST(Packet, EchoReplyIsAWellFormedReply) {
  // Five bytes make the ICMP message 13 bytes long, so its checksum has to pad an odd last byte.
  std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
  std::vector<std::uint8_t> r;
  EchoReply(V4(8, 8, 8, 8), V4(10, 0, 0, 2), 0x1234, 0x0007, payload, r);
  ASSERT_EQ(r.size(), 28u + payload.size());
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(r, h));
  EXPECT_EQ(h.src, V4(8, 8, 8, 8));
  EXPECT_EQ(h.dst, V4(10, 0, 0, 2));
  EXPECT_EQ(h.ttl, 64);
  EXPECT_EQ(h.proto, kICMP);
  EXPECT_EQ(h.id, 0);
  EXPECT_EQ(Checksum(std::span(r.data(), 20)), 0);
  // Covers the ICMP header and payload with the checksum included, so a right one gives 0.
  EXPECT_EQ(Checksum(std::span(r.data() + 20, r.size() - 20)), 0);
  EXPECT_EQ(r[20], 0);
  EXPECT_EQ(r[21], 0);
  EXPECT_EQ(Get16(&r[24]), 0x1234);
  EXPECT_EQ(Get16(&r[26]), 7);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 28, r.end()), payload);
}

Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }

TEST(Spans, MergeAndLookUp) {
  Spans s({P("10.0.1.0/24"), P("10.0.0.0/24"), P("2001:db8::/32"), P("192.168.1.77/16"), P("1.2.3.4/32")});
  ASSERT_EQ(s.List().size(), 3u);
  EXPECT_EQ(s.List()[0], (Span{V4(1, 2, 3, 4), V4(1, 2, 3, 4)}));
  EXPECT_EQ(s.List()[1], (Span{V4(10, 0, 0, 0), V4(10, 0, 1, 255)}));
  EXPECT_EQ(s.List()[2], (Span{V4(192, 168, 0, 0), V4(192, 168, 255, 255)}));
  EXPECT_TRUE(s.Has(V4(10, 0, 1, 200)));
  // The address right after the span's end, which is inclusive.
  EXPECT_FALSE(s.Has(V4(10, 0, 2, 0)));
  EXPECT_FALSE(s.Has(V4(1, 2, 3, 5)));
  EXPECT_FALSE(s.Has(IPAddr::Parse("::ffff:10.0.0.1").value()));
  EXPECT_FALSE(Spans().Has(V4(1, 1, 1, 1)));

  Spans all({P("128.0.0.0/1"), P("0.0.0.0/1"), P("255.255.255.255/32"), P("10.0.0.0/8")});
  ASSERT_EQ(all.List().size(), 1u);
  EXPECT_EQ(all.List()[0], (Span{0, 0xffffffffu}));
  Spans top({P("255.255.255.0/24"), P("255.255.255.128/25")});
  ASSERT_EQ(top.List().size(), 1u);
  // The very last address must still be found in a span that reaches the top of the range.
  EXPECT_TRUE(top.Has(0xffffffffu));
}

}  // namespace
}  // namespace velmo::split

namespace velmo::split {
namespace {

using testpkt::PseudoSum;

// The TCP or UDP checksum of a whole (unfragmented) packet, from scratch.
std::uint16_t L4Sum(std::vector<std::uint8_t> p) {
  IPHdr h;
  EXPECT_TRUE(ParseIPv4(p, h));
  std::size_t len = h.total - h.hlen;
  std::uint8_t* l4 = p.data() + h.hlen;
  // p is a copy, so clearing the field leaves the caller's packet alone.
  Put16(l4 + (h.proto == kTCP ? 16 : 6), 0);
  // Starting from the pseudo-header's sum brings the addresses, protocol and length into the
  // checksum.
  std::uint16_t c = FoldSum(SumWords(std::span(l4, len), static_cast<std::uint16_t>(PseudoSum(p))));
  // A UDP result of 0 is sent as 0xffff, the same choice Rewrite makes; otherwise the two could
  // differ on such a packet.
  return h.proto == kUDP && c == 0 ? 0xffff : c;
}

std::vector<std::uint8_t> WithSum(std::vector<std::uint8_t> p) {
  IPHdr h;
  ParseIPv4(p, h);
  Put16(&p[h.hlen + (h.proto == kTCP ? 16 : 6)], L4Sum(p));
  return p;
}

// Each case is rewritten, compared with sums from scratch, rewritten back, and then run again with
// a partial checksum. Odd lengths and IP options vary where the words and the TCP or UDP header
// fall.
TEST(Packet, RewriteKeepsEveryChecksumRight) {
  using testpkt::V4;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> p;
  } cases[] = {
      {"tcp", WithSum(testpkt::TCP(V4(10, 0, 0, 2), 40000, V4(93, 184, 216, 34), 443, 33))},
      {"tcp with options", WithSum(testpkt::TCP(V4(10, 0, 0, 2), 40001, V4(1, 1, 1, 1), 80, 7, {.options = 12}))},
      {"udp odd length", WithSum(testpkt::UDP(V4(10, 0, 0, 2), 5000, V4(8, 8, 8, 8), 53, 11))},
      {"udp with options", WithSum(testpkt::UDP(V4(10, 0, 0, 2), 5000, V4(8, 8, 8, 8), 53, 4, {.options = 4}))},
  };
  const std::uint32_t nsrc = V4(198, 18, 3, 4), ndst = V4(10, 0, 0, 2);
  for (auto& c : cases) {
    auto p = c.p;
    ASSERT_TRUE(Rewrite(p, nsrc, 61000, ndst, 7777)) << c.name;
    IPHdr h;
    ASSERT_TRUE(ParseIPv4(p, h)) << c.name;
    EXPECT_EQ(h.src, nsrc);
    EXPECT_EQ(h.dst, ndst);
    EXPECT_EQ(h.sport, 61000);
    EXPECT_EQ(h.dport, 7777);
    EXPECT_EQ(Checksum(std::span(p.data(), h.hlen)), 0) << c.name;
    EXPECT_EQ(Get16(&p[h.hlen + (h.proto == kTCP ? 16 : 6)]), L4Sum(p)) << c.name;
    // Back again gives the original bytes.
    IPHdr o;
    ParseIPv4(c.p, o);
    // o was parsed from the untouched packet. Equality of all bytes means both checksums came back
    // to exactly their first values.
    ASSERT_TRUE(Rewrite(p, o.src, o.sport, o.dst, o.dport));
    EXPECT_EQ(p, c.p) << c.name;

    // A checksum left partial follows the new addresses and, once filled
    // in, is the one of the packet rewritten whole.
    auto part = c.p;
    // Points into part, which is not resized afterwards, so it can be read again after the
    // rewrite.
    std::uint8_t* field = &part[o.hlen + (o.proto == kTCP ? 16 : 6)];
    Put16(field, PseudoSum(part));
    ASSERT_TRUE(Rewrite(part, nsrc, 61000, ndst, 7777, true)) << c.name;
    // PseudoSum now sees the new addresses; the new ports must have left the field alone.
    EXPECT_EQ(Get16(field), PseudoSum(part)) << c.name;
    ASSERT_TRUE(CompletePartial(part)) << c.name;
    auto whole = c.p;
    ASSERT_TRUE(Rewrite(whole, nsrc, 61000, ndst, 7777));
    // Two routes to one packet: a partial sum moved and then filled in, and a full checksum
    // updated step by step.
    EXPECT_EQ(part, whole) << c.name;
  }

  // A UDP packet without a checksum keeps none.
  auto nosum = testpkt::UDP(V4(10, 0, 0, 2), 5000, V4(8, 8, 8, 8), 53);
  ASSERT_TRUE(Rewrite(nosum, nsrc, 1, ndst, 2));
  // Byte 26 is the UDP checksum: 20 bytes of IP header, then offset 6.
  EXPECT_EQ(Get16(&nosum[26]), 0);

  // A later fragment: addresses change, its bytes beyond the header do not.
  auto frag = testpkt::UDP(V4(10, 0, 0, 2), 5000, V4(8, 8, 8, 8), 53, 16, {.frag = 3});
  auto before = frag;
  // True although the ports 1 and 2 are not written: for a later fragment the addresses are the
  // whole job.
  ASSERT_TRUE(Rewrite(frag, nsrc, 1, ndst, 2));
  EXPECT_EQ(Checksum(std::span(frag.data(), 20)), 0);
  EXPECT_EQ(Get32(&frag[12]), nsrc);
  EXPECT_TRUE(std::equal(frag.begin() + 20, frag.end(), before.begin() + 20));

  // Malformed packets are left alone.
  auto bad = testpkt::IPv4(kTCP, 1, 2, std::vector<std::uint8_t>(10, 0));
  auto copy = bad;
  EXPECT_FALSE(Rewrite(bad, 3, 4, 5, 6));
  EXPECT_EQ(bad, copy);
}

}  // namespace
}  // namespace velmo::split
