// The desktop package's rooms and what each may use (docs/ARCHITECTURE.md):
// read from the includes of every file in src/desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/rooms.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

// The rooms a room's files may include besides their own.
const std::map<std::string, std::set<std::string>> kMayUse = {
    {"core", {}},
    {"account", {"core"}},
    {"install", {"core"}},
    {"games", {"core"}},
    {"learn", {"core", "games"}},
    {"live", {"core", "games", "learn", "live/watchers"}},
    {"live/watchers", {"core", "games", "learn", "live"}},
    {"main", {"core", "games", "live", "live/watchers"}},
    {"reports", {"core", "live"}},
};

// The watchers of a live session (live/watchers), each named by the start of
// its files' names ("wifi" holds wifi_session.h and wifi_linux.cpp). The
// session's flow starts and stops them; a watcher never uses another.
const std::vector<std::string> kWatchers = {"adaptive", "hints",  "home_net",     "line_watch", "live_learning", "monitor",
                                            "priority", "scout", "transit_lock", "whole_game", "wifi"};
constexpr std::string_view kWatcherRoom = "live/watchers";

// Includes the rule does not allow, each by file and header; the map says
// why each stands.
const std::set<std::pair<std::string, std::string>> kExceptions = {
    // The App holds the catalogue and the pictures' cache.
    {"core/app.h", "games/games.h"},
    {"core/app.h", "games/icons.h"},
    // The App's shutdown stops the live slot and the main screen; its cache
    // holds forecasts.
    {"core/app.cpp", "live/live.h"},
    {"core/app.cpp", "live/forecast.h"},
    {"core/app.cpp", "main/screen.h"},
    // The repair at start puts back the download policy a session left.
    {"core/app_repair.cpp", "install/download_policy.h"},
    // The operation table takes every room's registration and the parts
    // they are built over.
    {"core/operations.h", "install/ops.h"},
    {"core/operations.h", "install/update.h"},
    {"core/operations.h", "learn/learn.h"},
    {"core/operations.cpp", "account/ops.h"},
    {"core/operations.cpp", "games/ops.h"},
    {"core/operations.cpp", "install/update_ops.h"},
    {"core/operations.cpp", "learn/ops.h"},
    {"core/operations.cpp", "live/ops.h"},
    {"core/operations.cpp", "main/ops.h"},
    {"core/operations.cpp", "reports/ops.h"},
    // The games view marks the games whose settings file takes the region.
    {"games/views.cpp", "live/watchers/hints.h"},
    // A session lowers the background-download bandwidth while it runs.
    {"live/live.cpp", "install/download_policy.h"},
    // Tests that run a neighbour's part over their own.
    {"core/operations_test.cpp", "install/installer.h"},
    {"live/live_test.cpp", "main/items.h"},
    {"live/live_test.cpp", "main/screen.h"},
    {"live/watchers/line_watch_linux_test.cpp", "live/watchers/home_net.h"},
    {"live/watchers/whole_game_test.cpp", "live/watchers/live_learning.h"},
};

using testing::Include;
using testing::RoomOf;

// The watcher a file of live/watchers belongs to; empty for none.
std::string WatcherOf(const std::string& path) {
  const std::string base = path.substr(path.rfind('/') + 1);
  std::string found;
  for (const auto& w : kWatchers)
    if (base.starts_with(w) && (base.size() == w.size() || base[w.size()] == '_' || base[w.size()] == '.') &&
        w.size() > found.size())
      found = w;
  return found;
}

// The rooms' rule with the watchers' own: every file of live/watchers
// belongs to a watcher, and a watcher never uses another.
testing::RoomRule Rule() {
  testing::RoomRule r{.package = "desktop", .mayUse = kMayUse, .exceptions = kExceptions};
  r.fileFault = [](const std::string& f) -> std::optional<std::string> {
    if (RoomOf(f) == kWatcherRoom && WatcherOf(f).empty()) return "belongs to no watcher";
    return std::nullopt;
  };
  r.includeFault = [](const Include& i) -> std::optional<std::string> {
    if (RoomOf(i.file) == kWatcherRoom && RoomOf(i.path) == kWatcherRoom && WatcherOf(i.file) != WatcherOf(i.path))
      return "a watcher may not use another watcher (desktop/" + i.path + ")";
    return std::nullopt;
  };
  return r;
}

std::vector<std::string> Faults(const testing::SourceTree& t, const fs::path& root) {
  return testing::RoomFaults(t, root, Rule());
}

TEST(Rooms, EachRoomUsesOnlyWhatItMay) {
  const fs::path root = fs::path(VELMO_SOURCE) / "src" / "desktop";
  ASSERT_TRUE(fs::exists(root / "core" / "app.h")) << root;
  const testing::SourceTree t = testing::ReadSourceTree(root, "desktop");
  ASSERT_GT(t.includes.size(), 100u) << "the includes were not read";
  EXPECT_EQ(Faults(t, root), std::vector<std::string>{});
}

// The check itself: a forbidden use, a watcher's use of another, an include
// of no room's file, a file outside a room or of no watcher, an unused exception, a header without its comment and an
// include by a relative path are each named.
TEST(Rooms, TheCheckNamesEachFault) {
  const fs::path root = fs::path(VELMO_SOURCE) / "src" / "desktop";
  testing::SourceTree t = testing::ReadSourceTree(root, "desktop");
  ASSERT_FALSE(t.includes.empty());
  t.includes.push_back({"live/start.cpp", "main/screen.h"});
  t.includes.push_back({"games/ops.cpp", "games_ops.h"});
  t.includes.push_back({"live/watchers/scout.cpp", "live/watchers/wifi_session.h"});
  t.files.push_back("loose.cpp");
  t.files.push_back("live/watchers/stray.cpp");
  const auto& [file, header] = *kExceptions.begin();
  std::erase_if(t.includes, [&](const Include& i) { return i.file == file && i.path == header; });
  t.bareHeaders.push_back("main/bare.h");
  t.relative.push_back({"live/stop.cpp", "../main/screen.h"});
  const std::vector<std::string> want = {
      "loose.cpp: not in a room",
      "live/start.cpp: live may not use main (desktop/main/screen.h)",
      "games/ops.cpp: includes desktop/games_ops.h, no room's file",
      "live/watchers/scout.cpp: a watcher may not use another watcher (desktop/live/watchers/wifi_session.h)",
      "live/watchers/stray.cpp: belongs to no watcher",
      file + ": the exception for " + header + " is not used",
      "main/bare.h: the header does not open with a comment",
      "live/stop.cpp: includes ../main/screen.h from its own folder, not as desktop/...",
  };
  const std::vector<std::string> got = Faults(t, root);
  std::set<std::string> left(got.begin(), got.end());
  for (const auto& w : want) EXPECT_EQ(left.erase(w), 1u) << w;
  EXPECT_TRUE(left.empty()) << *left.begin();
}

}  // namespace
}  // namespace velmo::desktop
