/*
 * Checks CarriedVersion against whole, altered and cut program files held in memory, and on Linux
 * against the test's own executable, which shows that the build really embeds the version.
 */
#include "desktop/core/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/core/testutil.h"

namespace velmo::desktop {
namespace {

TEST(CarriedVersion, FromTheProgramFileItself) {
  const std::string two = testutil::ProgramCarrying("2.0.1", "body");
  // The new owner name is as long as the old one, so no size or offset in the file shifts and the
  // owner comparison alone decides the case.
  std::string otherOwner = two;
  otherOwner.replace(otherOwner.find("Velmo"), 5, "Velmx");
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // "" : refused with code
    // Compared just when want is empty; the first row's Errc::Unknown is a filler that no check
    // reads.
    Errc code;
  } cases[] = {
      {"a program of 2.0.1", two, "2.0.1", Errc::Unknown},
      {"another owner's note", otherOwner, "", Errc::NotFound},
      {"cut in its section table", two.substr(0, two.size() - 40), "", Errc::Invalid},
      {"a header only", two.substr(0, 64), "", Errc::Invalid},
      {"not a program", "#!/bin/sh\n", "", Errc::Invalid},
      {"a DOS stub without PE", std::string("MZ") + std::string(100, '\0'), "", Errc::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = CarriedVersion(c.file);
    if (c.want.empty()) {
      ASSERT_FALSE(v) << *v;
      EXPECT_EQ(v.error().Code(), c.code) << v.error().Text();
    } else {
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(*v, c.want);
    }
  }
}

#ifdef __linux__
// This test program is built as the program is: it carries the version.
TEST(CarriedVersion, TheBuildEmbedsTheVersion) {
  // The kernel's link to the running executable, opened in binary because the note is found by
  // exact bytes.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::string self((std::istreambuf_iterator<char>(in)), {});
  auto v = CarriedVersion(self);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, kVersion);
}
#endif

}  // namespace
}  // namespace velmo::desktop
