#include <net/if.h>

#include <gtest/gtest.h>

#include "desktop/wifi.h"

namespace velmo::desktop {
namespace {

// No test machine has a Wi-Fi adapter: an adapter that is not one gives a
// clean failure, never a hang, and the game mode is not supported.
TEST(WiFiLinux, AnAdapterThatIsNotWiFi) {
  auto w = NewWLAN();
  std::uint64_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_FALSE(w->Current(lo));
  EXPECT_EQ(w->RSSI(lo), 0);
  EXPECT_TRUE(w->Networks(lo).empty());
  EXPECT_FALSE(wifiInfo(*w, lo));
  auto mode = wifiGameMode(*w, lo);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Code(), Errc::Unsupported);
  EXPECT_EQ(mode.error().Text(), "background scan: not supported; streaming mode: not supported");
}

}  // namespace
}  // namespace velmo::desktop
