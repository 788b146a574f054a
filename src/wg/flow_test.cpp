/*
 * Tests the two bucket functions on hand-built IPv4 and IPv6 packets: one flow stays in one
 * bucket, both directions share one under ConnectionBucket, many flows spread out, and short or
 * foreign input still yields a bucket. The builders fill in the header bytes that the parsing and
 * the hash look at and leave lengths and checksums zero.
 */
#include "wg/flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmo::wg {
namespace {

std::vector<std::uint8_t> V4(std::uint8_t proto, std::uint8_t src, std::uint16_t sport, std::uint16_t frag = 0) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[6] = static_cast<std::uint8_t>(frag >> 8), p[7] = static_cast<std::uint8_t>(frag);
  p[9] = proto;
  p[12] = 10, p[15] = src, p[16] = 10, p[19] = 99;
  p[20] = static_cast<std::uint8_t>(sport >> 8), p[21] = static_cast<std::uint8_t>(sport);
  p[23] = 53;
  return p;
}

std::vector<std::uint8_t> V6(std::uint8_t next, std::uint16_t sport) {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 0x60;
  p[6] = next;
  p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  p[40] = static_cast<std::uint8_t>(sport >> 8), p[41] = static_cast<std::uint8_t>(sport);
  return p;
}

TEST(FlowBucket, OneFlowOneBucketAndFlowsSpread) {
  // The payload does not matter, the ports do for TCP and UDP only.
  auto a = V4(17, 1, 4000), a2 = a;
  // Both changes lie behind the ports at bytes 20 to 23, where the hashed part ends.
  a2.push_back(0xee);
  a2[27] = 0x55;
  EXPECT_EQ(FlowBucket(a), FlowBucket(a2));
  auto icmp = V4(1, 1, 4000), icmp2 = V4(1, 1, 5000);
  EXPECT_EQ(FlowBucket(icmp), FlowBucket(icmp2));
  // A datagram's fragments (the first with the ports, the rest without)
  // share a bucket.
  EXPECT_EQ(FlowBucket(V4(17, 1, 4000, 0x2000)), FlowBucket(V4(17, 1, 7777, 0x00b9)));

  // Many flows do not crowd into a few buckets.
  std::vector<int> seen(kFlowBuckets);
  int distinct = 0;
  // The 256 ports make 512 packets over two IP versions. An even random spread would fill about
  // 256 * (1 - e^-2), or 221, buckets, so 200 leaves some slack; the hash is fixed, so the outcome
  // does not vary between runs.
  for (std::uint16_t port = 1000; port < 1256; ++port) {
    for (auto& p : {V4(6, 1, port), V6(17, port)})
      if (seen[FlowBucket(p)]++ == 0) ++distinct;
  }
  EXPECT_GT(distinct, 200);
}

// An IPv4 packet from 10.0.0.src:sport to 10.0.0.dst:dport.
std::vector<std::uint8_t> V4Between(std::uint8_t proto, std::uint8_t src, std::uint16_t sport, std::uint8_t dst,
                                    std::uint16_t dport) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[9] = proto;
  p[12] = 10, p[15] = src, p[16] = 10, p[19] = dst;
  p[20] = static_cast<std::uint8_t>(sport >> 8), p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8), p[23] = static_cast<std::uint8_t>(dport);
  return p;
}

// p with its addresses and ports swapped: the flow's other direction.
std::vector<std::uint8_t> Reversed(std::vector<std::uint8_t> p) {
  bool v6 = p[0] >> 4 == 6;
  std::size_t addr = v6 ? 8 : 12, alen = v6 ? 16 : 4, ports = v6 ? 40 : 20;
  std::swap_ranges(p.begin() + static_cast<std::ptrdiff_t>(addr), p.begin() + static_cast<std::ptrdiff_t>(addr + alen),
                   p.begin() + static_cast<std::ptrdiff_t>(addr + alen));
  std::swap_ranges(p.begin() + static_cast<std::ptrdiff_t>(ports), p.begin() + static_cast<std::ptrdiff_t>(ports + 2),
                   p.begin() + static_cast<std::ptrdiff_t>(ports + 2));
  return p;
}

TEST(ConnectionBucket, BothDirectionsShareOneAndConnectionsSpread) {
  // Same addresses, ports that differ only in which end has which: the
  // ports count with their address.
  const std::vector<std::vector<std::uint8_t>> flows = {
      V4Between(6, 1, 4000, 2, 443), V4Between(17, 9, 53, 3, 53), V4Between(1, 1, 0, 2, 0), V6(17, 4000), V6(6, 9)};
  for (const auto& p : flows) EXPECT_EQ(ConnectionBucket(p), ConnectionBucket(Reversed(p)));
  // Swapping just the ports makes a different connection, which sorting addresses and ports apart
  // from each other would merge.
  EXPECT_NE(ConnectionBucket(V4Between(6, 1, 4000, 2, 443)), ConnectionBucket(V4Between(6, 1, 443, 2, 4000)));

  std::vector<int> seen(kFlowBuckets);
  int distinct = 0;
  for (std::uint16_t port = 1000; port < 1256; ++port)
    for (auto& p : {V4Between(6, 1, port, 2, 443), Reversed(V6(17, port))})
      if (seen[ConnectionBucket(p)]++ == 0) ++distinct;
  EXPECT_GT(distinct, 200);
}

TEST(FlowBucket, ShortOrForeignInputIsSafe) {
  // The 0x4f case claims a 60-byte header in 20 bytes, so its TCP ports must not be looked for;
  // the 19- and 39-byte ones are one byte short of a full header.
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {0x45}, std::vector<std::uint8_t>(19, 0x45), {0x4f, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      std::vector<std::uint8_t>(39, 0x60), {0x00, 1, 2, 3}};
  for (const auto& p : cases) (void)FlowBucket(p), (void)ConnectionBucket(p);
  EXPECT_EQ(FlowBucket(std::vector<std::uint8_t>{0x00, 1, 2, 3}), 0);
  EXPECT_EQ(ConnectionBucket(std::vector<std::uint8_t>{0x00, 1, 2, 3}), 0);
}

}  // namespace
}  // namespace velmo::wg
