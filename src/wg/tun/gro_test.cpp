/*
 * Checks the joining and cutting of TCP segments against packets built here with real checksums.
 * Segment makes the input and ChecksumsOk judges the output, both through Sum, so neither leans on
 * the checksum code under test. One test asks GroRun where a run must stop. Another takes a run
 * through GroJoin and CompleteChecksum, then cuts the joined packet with GsoSegment and compares
 * the pieces with what went in. The last covers headers and buffers that have to be refused.
 */
#include "wg/tun/gro.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velmo::wg {
namespace {

// Gives the 16-bit ones' complement sum of big-endian words, not inverted, so data that includes
// its own correct checksum sums to 0xffff. A sum passed in s is carried on, which works only if
// the part summed before had an even length.
std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (; n > 1; p += 2, n -= 2) s += static_cast<std::uint32_t>(p[0] << 8 | p[1]);
  // An odd last byte is the high half of a word padded with zero: 0x12 adds 0x1200.
  if (n) s += static_cast<std::uint32_t>(p[0] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}

// True when the IP (v4) and TCP checksums of a whole packet are right.
bool ChecksumsOk(const std::vector<std::uint8_t>& p) {
  bool v4 = p[0] >> 4 == 4;
  std::size_t ip = v4 ? 20 : 40;
  if (v4 && Sum(p.data(), 20) != 0xffff) return false;
  std::size_t tl = p.size() - ip;
  // The pseudo-header is both addresses (8 bytes from 12 in IPv4, 32 from 8 in IPv6) plus protocol
  // 6 and the TCP length, which go in as the starting value.
  std::uint32_t pseudo = v4 ? Sum(&p[12], 8, 6 + static_cast<std::uint32_t>(tl)) : Sum(&p[8], 32, 6 + static_cast<std::uint32_t>(tl));
  return Sum(&p[ip], tl, pseudo) == 0xffff;
}

// A TCP segment with the given sequence number, flags and payload length
// (payload bytes follow the sequence), with correct checksums.
std::vector<std::uint8_t> Segment(bool v4, std::uint32_t seq, std::uint8_t flags, std::size_t len,
                                  std::uint16_t dport = 80) {
  std::size_t ip = v4 ? 20 : 40;
  // 32 is the TCP header: 20 fixed bytes and 12 of options, matching the data offset of 8 words
  // set below.
  std::vector<std::uint8_t> p(ip + 32 + len, 0);
  if (v4) {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
    p[6] = 0x40, p[8] = 64, p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  } else {
    p[0] = 0x60;
    std::size_t pl = p.size() - 40;
    p[4] = static_cast<std::uint8_t>(pl >> 8), p[5] = static_cast<std::uint8_t>(pl);
    p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  }
  std::uint8_t* t = &p[ip];
  t[0] = 0x30, t[1] = 0x39, t[2] = static_cast<std::uint8_t>(dport >> 8), t[3] = static_cast<std::uint8_t>(dport);
  t[4] = static_cast<std::uint8_t>(seq >> 24), t[5] = static_cast<std::uint8_t>(seq >> 16);
  t[6] = static_cast<std::uint8_t>(seq >> 8), t[7] = static_cast<std::uint8_t>(seq);
  t[8] = 0, t[11] = 7;  // ack
  t[12] = 8 << 4, t[13] = flags, t[14] = 0x10;
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
  // Each byte comes from its sequence number, so consecutive segments carry one unbroken pattern
  // and a misplaced payload shows up in a comparison.
  for (std::size_t i = 0; i < len; ++i) p[ip + 32 + i] = static_cast<std::uint8_t>(seq + i);
  if (v4) {
    // The checksum field must still be zero while its header is summed; the same holds for the TCP
    // sum below.
    std::uint16_t c = static_cast<std::uint16_t>(~Sum(p.data(), 20));
    p[10] = static_cast<std::uint8_t>(c >> 8), p[11] = static_cast<std::uint8_t>(c);
  }
  std::size_t tl = p.size() - ip;
  std::uint32_t pseudo = v4 ? Sum(&p[12], 8, 6 + static_cast<std::uint32_t>(tl)) : Sum(&p[8], 32, 6 + static_cast<std::uint32_t>(tl));
  std::uint16_t c = static_cast<std::uint16_t>(~Sum(t, tl, pseudo));
  t[16] = static_cast<std::uint8_t>(c >> 8), t[17] = static_cast<std::uint8_t>(c);
  return p;
}

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kSyn = 0x02;

std::size_t RunOf(std::vector<std::vector<std::uint8_t>>& pk) {
  // The spans point into pk, which therefore has to outlive the call.
  std::vector<std::span<std::uint8_t>> s(pk.begin(), pk.end());
  return GroRun(s, 0);
}

TEST(TunGro, RunsStopWhereSegmentsCannotBeJoined) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> pk;
    std::size_t want;
  } cases[] = {
      {"three in a row", {Segment(true, 100, kAck, 500), Segment(true, 600, kAck, 500), Segment(true, 1100, kAck, 500)}, 3},
      {"IPv6 too", {Segment(false, 100, kAck, 500), Segment(false, 600, kAck, 500)}, 2},
      {"a shorter last one ends it", {Segment(true, 100, kAck, 500), Segment(true, 600, kAck, 200), Segment(true, 800, kAck, 500)}, 2},
      {"a longer one is not joined", {Segment(true, 100, kAck, 500), Segment(true, 600, kAck, 600)}, 1},
      {"a gap in the sequence", {Segment(true, 100, kAck, 500), Segment(true, 601, kAck, 500)}, 1},
      {"another flow", {Segment(true, 100, kAck, 500), Segment(true, 600, kAck, 500, 81)}, 1},
      {"a push is joined last", {Segment(true, 100, kAck, 500), Segment(true, 600, kAck | kPsh, 500), Segment(true, 1100, kAck, 500)}, 2},
      {"a push first joins nothing", {Segment(true, 100, kAck | kPsh, 500), Segment(true, 600, kAck, 500)}, 1},
      {"SYN never", {Segment(true, 100, kAck | kSyn, 500), Segment(true, 600, kAck, 500)}, 1},
      {"no payload", {Segment(true, 100, kAck, 0), Segment(true, 100, kAck, 0)}, 1},
      {"families apart", {Segment(true, 100, kAck, 500), Segment(false, 600, kAck, 500)}, 1},
      {"not more than 64 KiB", {}, 0},
  };
  for (auto& c : cases) {
    // The empty entry stands for a run too long to write out: 50 segments of 1400 bytes. With 52
    // bytes of headers, 46 fit (64452 bytes) and a 47th would make 65852, over the limit of 65535.
    if (c.pk.empty()) {
      for (std::uint32_t i = 0; i < 50; ++i) c.pk.push_back(Segment(true, 100 + i * 1400, kAck, 1400));
      c.want = (65535 - 52) / 1400;
    }
    EXPECT_EQ(RunOf(c.pk), c.want) << c.what;
  }
}

TEST(TunGro, JoinedPacketSplitsBackIntoTheSameSegments) {
  for (bool v4 : {true, false}) {
    // Sequence numbers follow on (1000 + 1300 = 2300, 2300 + 1300 = 3600). The short length and
    // the push are both allowed only because that segment is the last.
    std::vector<std::vector<std::uint8_t>> pk = {Segment(v4, 1000, kAck, 1300), Segment(v4, 2300, kAck, 1300),
                                                 Segment(v4, 3600, kAck | kPsh, 700)};
    std::vector<std::span<std::uint8_t>> s(pk.begin(), pk.end());
    ASSERT_EQ(GroRun(s, 0), 3u);
    std::vector<std::uint8_t> joined(70000);
    VnetHdr h;
    std::size_t len = GroJoin(s, 0, 3, joined, h);
    std::size_t hl = (v4 ? 20 : 40) + 32;
    // One set of headers and all payloads, 1300 + 1300 + 700 = 3300: 3352 bytes for IPv4 and 3372
    // for IPv6.
    ASSERT_EQ(len, hl + 3300);
    joined.resize(len);
    EXPECT_EQ(h.gso_type, v4 ? VnetHdr::kGsoTcp4 : VnetHdr::kGsoTcp6);
    EXPECT_EQ(h.gso_size, 1300);
    EXPECT_EQ(h.hdr_len, hl);
    EXPECT_EQ(h.csum_start, v4 ? 20 : 40);
    if (v4) {
      EXPECT_EQ(Sum(joined.data(), 20), 0xffffu);  // IP checksum of the new length
    }

    // What the kernel does with it: complete the checksum over the whole.
    std::vector<std::uint8_t> whole = joined;
    // Works on a copy, as the checksum is filled in place and joined is still needed with its
    // partial one for the cutting below.
    ASSERT_TRUE(CompleteChecksum(whole, h));
    EXPECT_TRUE(ChecksumsOk(whole));

    // And cutting it again gives the original segments, checksums and all.
    ASSERT_EQ(GsoSegments(joined, h), 3u);
    std::vector<std::uint8_t> out(2000);
    // Starts at 1 because segment 0 is later written over the start of joined, whose headers and
    // payload these segments are made from.
    for (std::size_t j = 1; j < 3; ++j) {
      std::size_t n = GsoSegment(joined, h, j, out);
      ASSERT_EQ(n, pk[j].size());
      std::vector<std::uint8_t> seg(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_TRUE(ChecksumsOk(seg)) << j;
      // Segment leaves every IP id at zero, so the id and the header checksum that depends on it
      // are taken from the original before comparing. ChecksumsOk has by then checked the values
      // GsoSegment wrote.
      if (v4) seg[4] = pk[j][4], seg[5] = pk[j][5], seg[10] = pk[j][10], seg[11] = pk[j][11];  // the IP id counts up
      EXPECT_EQ(seg, pk[j]) << j;
    }
    // Segment 0 in place, last; it loses the push that belongs to the end.
    std::size_t n0 = GsoSegment(joined, h, 0, joined);
    ASSERT_EQ(n0, pk[0].size());
    std::vector<std::uint8_t> seg0(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(n0));
    EXPECT_TRUE(ChecksumsOk(seg0));
    EXPECT_EQ(seg0, pk[0]);
  }
}

TEST(TunGro, SegmentationRefusesWhatItCannotCut) {
  auto p = Segment(true, 1, kAck, 100);
  VnetHdr h;
  h.gso_type = VnetHdr::kGsoTcp6;  // the wrong family
  h.gso_size = 50;
  EXPECT_EQ(GsoSegments(p, h), 0u);
  h.gso_type = VnetHdr::kGsoTcp4;
  h.gso_size = 0;
  EXPECT_EQ(GsoSegments(p, h), 0u);
  h.gso_size = 30;
  // 100 bytes of payload cut at 30 make 30, 30, 30 and 10.
  EXPECT_EQ(GsoSegments(p, h), 4u);
  std::vector<std::uint8_t> small(40);
  // Segment 0 needs 52 bytes of headers and 30 of payload, 82 in all.
  EXPECT_EQ(GsoSegment(p, h, 0, small), 0u);  // no room
  VnetHdr c;
  c.csum_start = 20;
  c.csum_offset = 200;  // beyond the packet
  // The checksum would lie at 20 + 200 = 220, while the packet has 152 bytes.
  EXPECT_FALSE(CompleteChecksum(p, c));
}

}  // namespace
}  // namespace velmo::wg
