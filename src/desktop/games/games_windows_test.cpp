/*
 * Looks the test program up in the live process table under its own executable name,
 * desktop_test.exe, in exact spelling.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/games/games.h"

namespace velmo::desktop {
namespace {

TEST(ProcessSourceWindows, NamesThisProgram) {
  auto names = NewProcessSource()->Names();
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), "desktop_test.exe"), names->end());
}

}  // namespace
}  // namespace velmo::desktop
