#include "velmo/splash.h"

#include <gtest/gtest.h>

#include "velmo/runtime.h"

namespace velmo::startup {
namespace {

TEST(Splash, GeometryScalesWithDPI) {
  EXPECT_EQ(SplashDPI(0), 96);
  EXPECT_EQ(SplashDPI(72), 96);
  EXPECT_EQ(SplashDPI(144), 144);
  SplashSize at96 = SplashSizeAt(96);
  EXPECT_EQ(at96.w, 560);
  EXPECT_EQ(at96.h, 300);
  SplashSize at144 = SplashSizeAt(144);
  EXPECT_EQ(at144.w, 840);
  EXPECT_EQ(at144.h, 450);
  EXPECT_EQ(SplashClip(at144, 144), (Hexagon{{{27, 0}, {840, 0}, {840, 423}, {813, 450}, {0, 450}, {0, 27}}}));
  EXPECT_EQ(SplashOutline(at96, 96), (Hexagon{{{18, 0}, {559, 0}, {559, 281}, {541, 299}, {0, 299}, {0, 18}}}));
  EXPECT_EQ(SplashOrigin(at96, 1920, 1080), (Point{680, 390}));
  EXPECT_EQ(Px(5, 120), 6);  // 6.25 truncated
  EXPECT_EQ(SplashTopBar(96), (std::array<int, 4>{18, 0, 138, 4}));
  // The logo's body on its 38-pixel square at (34, 30).
  EXPECT_EQ(SplashLogo(0, 96), (Hexagon{{{42, 30}, {72, 30}, {72, 59}, {63, 68}, {34, 68}, {34, 38}}}));
  EXPECT_EQ(SplashLogo(1, 96)[0], (Point{53, 35}));
  EXPECT_EQ(SplashBadge(100, 40, 36, 96), (Quad{{{105, 34}, {157, 34}, {152, 63}, {100, 63}}}));
  EXPECT_EQ(SplashUnderline(34, 120, 96), (Quad{{{34, 126}, {90, 126}, {85, 131}, {34, 131}}}));
  // 26 segments fill the margins: (492 - 100) / 26 = 15 wide.
  EXPECT_EQ(SplashSegment(0, 34, 526, 96), (Quad{{{37, 234}, {52, 234}, {49, 244}, {34, 244}}}));
  EXPECT_EQ(SplashSegment(25, 34, 526, 96)[3], (Point{34 + 25 * 19, 244}));
}

TEST(Splash, BarRunsAcrossAndStartsAgain) {
  for (int i = 0; i < 26; ++i) EXPECT_EQ(SplashSegmentColour(i, 0), kIdleBar) << i;
  for (int i = 0; i < 26; ++i) {
    SplashColour want = i >= 7 && i <= 9 ? kAccent : i >= 3 && i <= 6 ? kTrailing : kIdleBar;
    EXPECT_EQ(SplashSegmentColour(i, 20), want) << i;
  }
  // pos wraps at 33: tick 66 is tick 0 again.
  for (int i = 0; i < 26; ++i) EXPECT_EQ(SplashSegmentColour(i, 66), kIdleBar) << i;
  EXPECT_EQ(SplashSegmentColour(25, 2 * 28), kAccent);  // the run leaving at the right end
}

TEST(Splash, ElapsedAndPalette) {
  EXPECT_EQ(SplashElapsed(0), "0:00");
  EXPECT_EQ(SplashElapsed(65), "1:05");
  EXPECT_EQ(SplashElapsed(600), "10:00");
  EXPECT_EQ(kSplashPalette[kBackground], 0x0A0B0Eu);
  EXPECT_EQ(kSplashPalette[kAccent], 0x27E1FAu);
  EXPECT_EQ(kSplashPalette[kTrailing], 0x157A89u);
}

TEST(Runtime, Versions) {
  EXPECT_TRUE(RuntimeUsable("94.0.992.31", kMinWebView2));
  EXPECT_FALSE(RuntimeUsable("94.0.992.30", kMinWebView2));
  EXPECT_TRUE(RuntimeUsable("120.0.2210.91", kMinWebView2));
  EXPECT_TRUE(RuntimeUsable("94.0.1000", kMinWebView2));
  EXPECT_FALSE(RuntimeUsable("", kMinWebView2));
  EXPECT_FALSE(RuntimeUsable("94.0.x", kMinWebView2));
  EXPECT_EQ(CompareVersions("2.40", "2.40.0"), 0);
  EXPECT_EQ(CompareVersions("2.9.0", "2.40.0"), -1);
  EXPECT_TRUE(CheckWebKitGTK("2.50.6"));
  EXPECT_TRUE(CheckWebKitGTK("2.40.0"));
  auto old = CheckWebKitGTK("2.38.6");
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().Text().find("версия 2.38.6"), std::string::npos);
  EXPECT_FALSE(CheckWebKitGTK(""));
}

}  // namespace
}  // namespace velmo::startup
