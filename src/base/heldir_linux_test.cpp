#include "base/heldir_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmo {
namespace {

namespace fs = std::filesystem;

// A link is followed only where root alone could have put it; one in a
// folder another user or everyone may write is refused, and so is the
// path through it.
TEST(HeldDir, FollowsOnlyTheLinksOfFoldersRootAloneChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  struct Case {
    const char* name;
    unsigned mode;
    unsigned uid;
    bool followed;
  } cases[] = {
      {"root's 0755", 0755, 0, true},
      {"root's, group may write", 0775, 0, false},
      {"root's sticky 1777", 01777, 0, false},
      {"a user's 0755", 0755, 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/heldir-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "real");
    fs::create_directories(root / "holder");
    fs::create_directory_symlink(root / "real", root / "holder/link");
    ASSERT_EQ(::chmod((root / "holder").c_str(), c.mode), 0);
    ASSERT_EQ(::chown((root / "holder").c_str(), c.uid, c.uid), 0);
    auto held = HeldDir::Open((root / "holder/link/made").string(), MakeMissing{});
    EXPECT_EQ(held.has_value(), c.followed);
    EXPECT_EQ(fs::exists(root / "real/made"), c.followed);
    if (held) {
      ASSERT_TRUE(held->Replace("f", "data", 0640, FileOwner{65534, 65534}));
      struct stat st{};
      ASSERT_EQ(::stat((root / "real/made/f").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_uid, 65534u);
    } else {
      EXPECT_TRUE(held.error().Is(Errc::Permission)) << held.error().Text();
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace velmo
