/*
 * Runs a table of sizes through MinTrackSize, which exercises ScaleToDPI too, and checks width and
 * height separately.
 */
#include "shell/fit.h"

#include <gtest/gtest.h>

namespace velmo::shell {
namespace {

TEST(Fit, TheSmallestWindowStaysWithinItsMonitorsWorkArea) {
  struct Case {
    const char* name;
    Size least;
    unsigned dpi;
    Size work;
    Size want;
  };
  // The 125 DPI row tells rounding from truncation: 900 * 125 / 96 is 1171.875 and must give 1172,
  // while 640 gives 833.33 and goes down to 833.
  const Case cases[] = {
      {"at 96 DPI on a large screen", {1024, 680}, 96, {1920, 1040}, {1024, 680}},
      {"scaled at 144 DPI", {1024, 680}, 144, {2880, 1680}, {1536, 1020}},
      // 1536 by 1020 would put the page's window buttons off the screen.
      {"144 DPI on a 1024 by 768 work area", {1024, 680}, 144, {1024, 768}, {1024, 768}},
      {"only the height is short", {1024, 680}, 120, {1920, 800}, {1280, 800}},
      {"no work area known", {1024, 680}, 144, {0, 0}, {1536, 1020}},
      {"rounded to the nearest pixel", {900, 640}, 125, {4000, 4000}, {1172, 833}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, as the rows share the same expectations.
    SCOPED_TRACE(c.name);
    Size got = MinTrackSize(c.least, c.dpi, c.work);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

}  // namespace
}  // namespace velmo::shell
