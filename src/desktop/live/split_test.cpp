/*
 * Checks which UDP destinations busyUDP prints: the packed sample counts decide who qualifies, and
 * the list stops at eight lines.
 */
#include "desktop/live/split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace velmo::desktop {
namespace {

AddrPort At(std::string_view s) { return *AddrPort::Parse(s); }

TEST(SplitLine, BusyDestinationsInTextOrderAtMostEight) {
  // The 100/90 entry stays although 99/99 has the larger sum, so one count has to reach 100 by
  // itself.
  std::map<AddrPort, split::UDPCount> picked{
      {At("203.0.113.5:27015"), {100, 90}}, {At("203.0.113.6:27015"), {99, 99}}, {At("198.51.100.1:3478"), {500, 0}}};
  EXPECT_THAT(busyUDP(picked), ::testing::ElementsAre("198.51.100.1:3478 500>0", "203.0.113.5:27015 100>90"));

  std::map<AddrPort, split::UDPCount> many;
  for (int i = 0; i < 12; ++i) many[At(Cat("203.0.113.", 20 + i, ":1000"))] = {200, 1};
  auto shown = busyUDP(many);
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown.front(), "203.0.113.20:1000 200>1");
  EXPECT_EQ(shown.back(), "203.0.113.27:1000 200>1");
}

}  // namespace
}  // namespace velmo::desktop
