// Everything the program, as root after pkexec, writes for its user, run in
// a scratch root against a link the user planted at each folder and at each
// file: nothing outside the user's own folders is written, changed or
// removed, and a planted folder link is refused with a log line. Without a
// plant the files land in the user's folders and are the user's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "base/userdirs.h"
#include "desktop/core/crash.h"
#include "desktop/core/logs.h"
#include "desktop/core/run.h"
#include "desktop/core/state.h"
#include "desktop/core/testutil.h"
#include "desktop/install/installer.h"
#include "device/identity.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::FakeSystem;
using testutil::TempDir;

// Stands for both the uid and the gid wherever the test sets or passes an owner.
constexpr unsigned kUser = 65534;  // nobody

// Type, mode, owner and content (or a link's target) of everything below
// root, by path.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // By default the iterator does not enter linked folders, and lstat reads the link itself, so a
  // link counts as one entry with its target text rather than as the tree it leads to.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    std::string v = Cat(st.st_mode, " ", st.st_uid, ":", st.st_gid, " ");
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      v += std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[it->path().string()] = v;
  }
  return out;
}

// ok tells a missing path from a real one, as mode 0 and uid 0 alone could also describe a file of
// root's.
struct Stat {
  unsigned mode = 0, uid = 0;
  bool ok = false;
};
Stat StatOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, which compares
  // directly with the modes the test lists.
  return {static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid), true};
}

TEST(UserFiles, NoPlantedLinkSendsAWriteOutsideTheUsersFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  auto lines = std::make_shared<MemorySink>();
  const Logger before = DefaultLogger();
  SetDefaultLogger(Logger(lines, Level::Debug));

  // Relative to the user's home; folders first.
  const std::vector<std::string> folders = {".config", ".config/Velmo", ".config/Velmo/logs", ".config/autostart",
                                            "Desktop"};
  // The empty entry is the control round; the others are links, each planted alone in a fresh
  // scratch tree.
  const std::vector<std::string> plants = {
      "",  // none
      ".config", ".config/Velmo", ".config/Velmo/logs", ".config/Velmo/webview", ".config/autostart", "Desktop",
      ".config/Velmo/state.json", ".config/Velmo/device.json", ".config/Velmo/logs/velmo.log",
      ".config/Velmo/logs/crash.log", ".config/Velmo/logs/running.json", ".config/autostart/velmo.desktop",
      "Desktop/velmo.desktop"};
  // These match the last path part of the file plants, so a planted file link always leads to an
  // existing file of root's. velmo.desktop serves both the autostart and the Desktop plant.
  const std::vector<std::string> rootsFiles = {"state.json", "device.json", "velmo.log",
                                               "crash.log",  "running.json", "velmo.desktop"};
  for (const std::string& plant : plants) {
    SCOPED_TRACE(plant.empty() ? std::string("no link") : "a link at ~/" + plant);
    // menu is a second scratch folder, so the menu entries and the install record stay out of the
    // listing of root checked at the end.
    TempDir scratch, menu;
    const fs::path root = scratch.Path(), home = root / "home/u", outside = root / "outside";
    // kUser does not own root and needs this mode to pass through it to home/u.
    fs::permissions(root, fs::perms(0755));
    fs::create_directories(outside / "dir");
    for (const auto& f : rootsFiles) {
      std::ofstream(outside / "dir" / f) << "root's";
      fs::permissions(outside / "dir" / f, fs::perms(0600));
    }
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    // webview is missing from folders because MakeUserDirs is to create it, so it has to be named
    // here to count as a folder plant.
    const bool folderPlant = std::find(folders.begin(), folders.end(), plant) != folders.end() ||
                             plant == ".config/Velmo/webview";
    for (const auto& f : folders) {
      // Leaves out the plant and what lies below it, since the link takes that place. With .config
      // planted only Desktop is created; with .config/Velmo planted, logs is skipped too but
      // .config/autostart is made.
      if (!plant.empty() && (f == plant || f.starts_with(plant + "/"))) continue;
      fs::create_directory(home / f);
      ASSERT_EQ(::chown((home / f).c_str(), kUser, kUser), 0);
    }
    if (!plant.empty()) {
      // A folder link leads to the directory holding root's files, so following a link at
      // .config/Velmo would make state.json hit outside/dir/state.json. A file link leads straight
      // to its namesake.
      const fs::path target = folderPlant ? outside / "dir" : outside / "dir" / fs::path(plant).filename();
      fs::create_symlink(target, home / plant);
      // lchown changes the link's own owner; chown would follow it and give root's target to the
      // user.
      ASSERT_EQ(::lchown((home / plant).c_str(), kUser, kUser), 0);
    }
    // Has to come after the planting and before the first write, as everything up to the
    // comparison must leave this state unchanged.
    const auto was = Snapshot(outside);

    // Results below are dropped because a plant may make a call fail; what counts is what is on
    // disk afterwards.
    const fs::path dir = home / ".config/Velmo", logs = dir / "logs";
    (void)MakeUserDirs(dir.string());
    (void)MakeUserDirs((dir / "webview").string());
    (void)SaveState(State{}, (dir / "state.json").string());
    if (auto id = device::LoadOrCreate((dir / "device.json").string())) (void)id->Save((dir / "device.json").string());
    {
      LogSink log((logs / "velmo.log").string());
      log.Write("a line\n");
    }
    FakeSystem sys;
    FakeClock clock{WallTime(std::chrono::seconds(2'000'000'000))};
    if (auto w = RunWatch::Start(logs.string(), "2.0", Logger(), sys, clock, CaptureCrashes)) {
      w->Alive("game");
      w->End();
    }
    // Every path set here lies in one of the two scratch folders, and RunMark names running.json
    // in the same logs folder the watch was given.
    LinuxInstallPaths paths;
    paths.MenuDir = menu.Path() + "/applications";
    paths.DesktopDir = (home / "Desktop").string();
    paths.Record = menu.Path() + "/record/install.json";
    paths.RunMark = (logs / "running.json").string();
    paths.Autostart = (home / ".config/autostart/velmo.desktop").string();
    paths.Owner = std::pair{kUser, kUser};
    auto install = NewLinuxInstallSystem(paths);
    (void)install->EnsureStartTask("/opt/Velmo/velmo", "/opt/Velmo", true);
    (void)install->WriteLaunchers("/opt/Velmo/velmo", "/opt/Velmo", true);
    (void)HandOver(dir.string(), kUser, kUser);

    // Shows that the calls above really write their files; otherwise a round that wrote nothing
    // would also leave outside unchanged.
    if (plant.empty()) {
      // The files are where they belong and the user's.
      for (const auto& [p, mode] : std::vector<std::pair<fs::path, unsigned>>{{dir, 0700},
                                                                             {dir / "webview", 0700},
                                                                             {dir / "state.json", 0600},
                                                                             {dir / "device.json", 0600},
                                                                             {logs / "velmo.log", 0600},
                                                                             {logs / "crash.log", 0600},
                                                                             {home / ".config/autostart/velmo.desktop", 0644},
                                                                             {home / "Desktop/velmo.desktop", 0755}}) {
        const Stat s = StatOf(p);
        EXPECT_TRUE(s.ok) << p;
        EXPECT_EQ(s.mode, mode) << p;
        EXPECT_EQ(s.uid, kUser) << p;
      }
    }
    // Clean-up runs with the link still planted, so the comparison below also covers removals made
    // through it.
    install->ClearRunMark();
    install->RemoveStartTasks();

    EXPECT_EQ(Snapshot(outside), was);
    // Nothing new beside the user's home and the place the links lead to.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"home", "outside"}));
    if (folderPlant) {
      std::string all;
      // The sink also keeps lines from earlier rounds. The path searched for lies under this
      // round's scratch folder, which ties the match to this plant.
      for (const auto& l : lines->Lines()) all += l;
      EXPECT_NE(all.find("a link on the way to a file is not followed"), std::string::npos);
      EXPECT_NE(all.find((home / plant).string()), std::string::npos);
    }
  }
  // Puts back the logger saved at the start, so later tests in the process do not log into this
  // sink.
  SetDefaultLogger(before);
}

}  // namespace
}  // namespace velmo::desktop
