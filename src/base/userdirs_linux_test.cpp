#include "base/userdirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, AfterPkexecTheAskingUsersFolders) {
  struct Case {
    std::map<std::string, std::string> env;
    bool root;
    std::string home, config, data;
    bool owner;
  } cases[] = {
      {{{"HOME", "/root"}, {"PKEXEC_UID", "1000"}}, true, "/home/u", "/home/u/.config", "/home/u/.local/share", true},
      {{{"HOME", "/root"}, {"PKEXEC_UID", "1000"}, {"XDG_CONFIG_HOME", "/home/u/cfg"}, {"XDG_DATA_HOME", "rel"}},
       true, "/home/u", "/home/u/cfg", "/home/u/.local/share", true},
      // Not root: the variable means nothing.
      {{{"HOME", "/home/me"}, {"PKEXEC_UID", "1000"}}, false, "/home/me", "/home/me/.config", "/home/me/.local/share",
       false},
      // Not a number, or no such user: the process's own home.
      {{{"HOME", "/root"}, {"PKEXEC_UID", "1000x"}}, true, "/root", "/root/.config", "/root/.local/share", false},
      {{{"HOME", "/root"}, {"PKEXEC_UID", "1001"}}, true, "/root", "/root/.config", "/root/.local/share", false},
      {{}, false, "", "", "", false},
  };
  auto lookup = [](unsigned uid) -> std::optional<Account> {
    if (uid == 1000) return Account{"/home/u", 1000, 1001};
    return std::nullopt;
  };
  for (const auto& c : cases) {
    auto env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    UserDirs d = LinuxUserDirs(env, c.root, lookup);
    EXPECT_EQ(d.Home, c.home);
    EXPECT_EQ(d.Config, c.config);
    EXPECT_EQ(d.Data, c.data);
    EXPECT_EQ(d.Owner.has_value(), c.owner) << c.home;
    if (d.Owner) {
      EXPECT_EQ(*d.Owner, (std::pair<unsigned, unsigned>{1000, 1001}));
    }
  }
}

TEST(UserDirs, HandingOverFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  char tmpl[] = "/tmp/userdirs-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path dir = root / "Velmo";
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "logs/velmo.log") << "x";
  std::ofstream(root / "outside") << "root's";
  fs::create_symlink(root / "outside", dir / "link");
  fs::create_hard_link(root / "outside", dir / "hard");
  fs::create_directory_symlink(root, dir / "up");
  ASSERT_TRUE(HandOver(dir.string(), 65534, 65534));
  auto uid = [](const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  };
  EXPECT_EQ(uid(dir), 65534u);
  EXPECT_EQ(uid(dir / "logs"), 65534u);
  EXPECT_EQ(uid(dir / "logs/velmo.log"), 65534u);
  EXPECT_EQ(uid(root / "outside"), 0u);  // neither through the link nor its second name
  EXPECT_EQ(uid(root), 0u);
  fs::remove_all(root);
}

// The per-user folder and the web view's data are the user's alone: made
// 0700, and narrowed to it when an earlier run left them open to others.
TEST(UserDirs, MadeAndKeptForTheUserAlone) {
  char tmpl[] = "/tmp/userdirs-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path dir = root / "config/Velmo";
  auto mode = [](const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(MakeUserDirs((dir / "webview").string()));
  EXPECT_EQ(mode(root / "config"), 0700u);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "webview"), 0700u);
  for (unsigned wide : {0755u, 0777u, 0710u}) {
    fs::permissions(dir, fs::perms(wide));
    ASSERT_TRUE(MakeUserDirs(dir.string()));
    EXPECT_EQ(mode(dir), 0700u) << std::oct << wide;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmo
