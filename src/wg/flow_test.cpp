#include "wg/flow.h"

#include <gtest/gtest.h>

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
  for (std::uint16_t port = 1000; port < 1256; ++port) {
    for (auto& p : {V4(6, 1, port), V6(17, port)})
      if (seen[FlowBucket(p)]++ == 0) ++distinct;
  }
  EXPECT_GT(distinct, 200);
}

TEST(FlowBucket, ShortOrForeignInputIsSafe) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {0x45}, std::vector<std::uint8_t>(19, 0x45), {0x4f, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      std::vector<std::uint8_t>(39, 0x60), {0x00, 1, 2, 3}};
  for (const auto& p : cases) (void)FlowBucket(p);
  EXPECT_EQ(FlowBucket(std::vector<std::uint8_t>{0x00, 1, 2, 3}), 0);
}

}  // namespace
}  // namespace velmo::wg
