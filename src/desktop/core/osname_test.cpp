/*
 * Checks the product name's correction over a table of cases, and the built-for names against the
 * compiler's platform macro.
 */
#include "desktop/core/osname.h"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

TEST(WindowsOSName, ElevenFromTheBuild) {
  struct Case {
    const char *product, *display, *build, *want;
  } cases[] = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (22631)"},
      {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 (19045)"},
      {"Windows 10 Home", "21H2", "22000", "Windows 11 Home 21H2 (22000)"},
      // Nothing after "Windows 10" to keep: the name stays as written.
      {"Windows 10", "23H2", "22631", "Windows 10 23H2 (22631)"},
      {"Windows Server 2022", "21H2", "20348", "Windows Server 2022 21H2 (20348)"},
      // A build that is not a number counts as 0.
      {"Windows 10 Pro", "", "22631a", "Windows 10 Pro  (22631a)"},
      {"", "", "", "  ()"},
  };
  // Whole strings are compared, so the separators count too: three empty inputs still give two
  // spaces and "()".
  for (const auto& c : cases) EXPECT_EQ(WindowsOSName(c.product, c.display, c.build), c.want) << c.product << " " << c.build;
}

TEST(BuildOS, TheSystemThisProgramWasBuiltFor) {
#ifdef _WIN32
  EXPECT_EQ(buildOS(), "windows");
#else
  EXPECT_EQ(buildOS(), "linux");
#endif
  std::string p = buildPlatform();
  EXPECT_TRUE(p.starts_with(std::string(buildOS()) + "/")) << p;
  // The fallback name fails here, so a new machine needs its own branch in buildPlatform before
  // this test passes on it.
  EXPECT_NE(p, std::string(buildOS()) + "/unknown");
}

}  // namespace
}  // namespace velmo::desktop
