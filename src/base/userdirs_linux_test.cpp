#include "base/userdirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/heldir_linux.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, ElevatedTheServedUsersFoldersFromTheUserDatabaseOnly) {
  struct Case {
    std::map<std::string, std::string> env;
    bool root;
    std::string home, config, data;
    bool owner;
  } cases[] = {
      {{{"HOME", "/root"}, {"PKEXEC_UID", "1000"}}, true, "/home/u", "/home/u/.config", "/home/u/.local/share", true},
      // The caller's variables name no place for root.
      {{{"HOME", "/home/other"}, {"PKEXEC_UID", "1000"}, {"XDG_CONFIG_HOME", "/opt"},
        {"XDG_DATA_HOME", "/home/other/.local/share"}},
       true, "/home/u", "/home/u/.config", "/home/u/.local/share", true},
      {{{"HOME", "/home/other"}, {"SUDO_UID", "1000"}, {"XDG_CONFIG_HOME", "/opt"}}, true, "/home/u",
       "/home/u/.config", "/home/u/.local/share", true},
      {{{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1002"}}, true, "/home/u", "/home/u/.config", "/home/u/.local/share",
       true},
      // Not a number, or no such user: root's own folders, still not the
      // environment's.
      {{{"HOME", "/home/other"}, {"PKEXEC_UID", "1000x"}, {"XDG_CONFIG_HOME", "/opt"}}, true, "/root",
       "/root/.config", "/root/.local/share", false},
      {{{"HOME", "/root"}, {"PKEXEC_UID", "1001"}}, true, "/root", "/root/.config", "/root/.local/share", false},
      // Not root, or root for itself: the process's own environment.
      {{{"HOME", "/home/me"}, {"PKEXEC_UID", "1000"}}, false, "/home/me", "/home/me/.config", "/home/me/.local/share",
       false},
      {{{"HOME", "/home/me"}, {"XDG_CONFIG_HOME", "/home/me/cfg"}, {"XDG_DATA_HOME", "rel"}}, false, "/home/me",
       "/home/me/cfg", "/home/me/.local/share", false},
      {{{"HOME", "/root"}, {"XDG_CONFIG_HOME", "/srv/cfg"}}, true, "/root", "/srv/cfg", "/root/.local/share", false},
      {{}, false, "", "", "", false},
  };
  auto lookup = [](unsigned uid) -> std::optional<Account> {
    if (uid == 1000) return Account{"/home/u", 1000, 1001};
    if (uid == 0) return Account{"/root", 0, 0};
    return std::nullopt;
  };
  for (const auto& c : cases) {
    auto env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    UserDirs d = LinuxUserDirs(env, c.root, lookup);
    SCOPED_TRACE(::testing::PrintToString(c.env));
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

auto UidOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
}
unsigned ModeOf(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Root acting for a user makes and hands over only what lies inside that
// user's own home: a place in root's folders, in another user's home, or a
// home that does not exist is refused and left as it was.
TEST(UserDirs, NothingOutsideTheServedUsersHomeIsMadeOrHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  char tmpl[] = "/tmp/userdirs-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::permissions(root, fs::perms(0755));
  const fs::path home = root / "home", opt = root / "opt", other = root / "other";
  for (const fs::path& d : {home, opt / "Velmo", other / ".config/Velmo"}) fs::create_directories(d);
  std::ofstream(opt / "Velmo/velmo") << "the installed program";
  fs::permissions(opt / "Velmo/velmo", fs::perms(0755));
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  for (const fs::path& p : {other, other / ".config", other / ".config/Velmo"}) ASSERT_EQ(::chown(p.c_str(), 65533, 65533), 0);
  const UserDirs user{.Home = home.string(), .Owner = std::pair{65534u, 65534u}};

  for (const fs::path& p : {opt / "Velmo", opt, other / ".config/Velmo", home / "../opt/Velmo", home, root}) {
    SCOPED_TRACE(p);
    auto handed = HandToUserOf(user, p.string());
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().Code(), Errc::Permission);
    if (p == home) continue;  // the home itself is not handed over, what is in it is
    EXPECT_FALSE(MakeUserDirsOf(user, (p / "Velmo2").string()));
    EXPECT_FALSE(fs::exists(p / "Velmo2"));
  }
  EXPECT_EQ(UidOf(opt / "Velmo"), 0);
  EXPECT_EQ(UidOf(opt / "Velmo/velmo"), 0);
  EXPECT_EQ(ModeOf(opt / "Velmo/velmo"), 0755u);
  EXPECT_EQ(UidOf(other / ".config/Velmo"), 65533);
  // A home that is missing is not made, nor one that is not the user's.
  for (const fs::path& h : {root / "nonexistent", opt}) {
    const UserDirs u{.Home = h.string(), .Owner = std::pair{65534u, 65534u}};
    EXPECT_FALSE(MakeUserDirsOf(u, (h / ".config/Velmo").string())) << h;
    EXPECT_FALSE(fs::exists(h / ".config")) << h;
  }
  // Nor does any walk that makes folders for the user make one elsewhere.
  auto made = HeldDir::Open((root / "nonexistent/.config").string(), MakeMissing{.owner = std::pair{65534u, 65534u}});
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(root / "nonexistent"));

  // Inside the home: made for the user alone, and the folders in it that an
  // earlier run left open to others are narrowed.
  const fs::path dir = home / ".config/Velmo";
  ASSERT_TRUE(MakeUserDirsOf(user, dir.string()));
  EXPECT_EQ(UidOf(home / ".config"), 65534);
  EXPECT_EQ(UidOf(dir), 65534);
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "icons");
  fs::permissions(dir / "logs", fs::perms(0755));
  fs::permissions(dir / "icons", fs::perms(0777));
  ASSERT_TRUE(MakeUserDirsOf(user, dir.string()));
  EXPECT_EQ(ModeOf(dir / "logs"), 0700u);
  EXPECT_EQ(ModeOf(dir / "icons"), 0700u);
  ASSERT_TRUE(HandToUserOf(user, dir.string()));
  EXPECT_EQ(UidOf(dir / "logs"), 65534);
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
