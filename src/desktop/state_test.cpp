#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/state.h"
#include "desktop/testutil.h"
#include "device/fs.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::string Read(const std::string& p) {
  auto r = device::ReadFile(p);
  return r ? *r : "";
}

int Mode(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(State, MissingFileGivesDefaultsAndSavesThemOwnerOnly) {
  TempDir d;
  const std::string path = d.Path() + "/sub/state.json";
  State s = LoadState(path);
  EXPECT_TRUE(s.Set.SlowUpdates);
  EXPECT_TRUE(s.Set.WiFiGame);
  EXPECT_EQ(s, State{});
  ASSERT_TRUE(SaveState(s, path));
  EXPECT_EQ(Read(path), "{\n  \"settings\": {\n    \"slow_updates\": true,\n    \"wifi_game\": true\n  }\n}");
  EXPECT_EQ(Mode(d.Path() + "/sub"), 0700);
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(State, RoundTripKeepsEveryKeyInOrder) {
  TempDir d;
  const std::string path = d.Path() + "/state.json";
  State s;
  s.Session = "sess";
  s.Email = "a@b.c";
  s.Via = "mail";
  s.Set.Regions = {{"cs2", "eu-north"}};
  s.Set.LastGame = "cs2";
  s.Set.GameProcs = {{"x", "x.exe"}};
  s.Set.SlowUpdates = false;
  s.Set.Main = {MainEntry{.ID = "chat-discord", .On = true, .Route = "ams", .Name = "", .Exe = ""}};
  s.Set.NoWhole = true;
  s.Slowed = {"DOMaxBackgroundDownloadBandwidth"};
  s.Priority = true;
  s.Last = RawJSON{R"({"game":"cs2"})"};
  s.Hints = {HintWrite{"cs2", "/p", "", "eu"}};
  ASSERT_TRUE(SaveState(s, path));
  EXPECT_EQ(LoadState(path), s);
  std::string text = Read(path);
  std::vector<std::string> keys = {"\"session\"", "\"email\"", "\"via\"", "\"settings\"", "\"regions\"", "\"last_game\"",
                                   "\"game_procs\"", "\"slow_updates\"", "\"wifi_game\"", "\"main\"", "\"no_whole\"",
                                   "\"slowed\"", "\"priority\"", "\"last\"", "\"hints\""};
  std::size_t at = 0;
  for (const auto& k : keys) {
    auto p = text.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " after " << at << " in " << text;
    at = p;
  }
}

TEST(State, InvalidJSONGivesTheDefaultsWhole) {
  TempDir d;
  const std::string path = d.Path() + "/state.json";
  std::ofstream(path) << R"({"session":"s","settings":{"slow_updates":false},"slowed":[1})";
  EXPECT_EQ(LoadState(path), State{});
  // A value of the wrong type is no half-decoded file either.
  std::ofstream(path, std::ios::trunc) << R"({"session":"s","settings":{"wifi_game":"yes"}})";
  EXPECT_EQ(LoadState(path), State{});
}

TEST(State, AFailedWriteLeavesTheOldFile) {
  TempDir d;
  const std::string path = d.Path() + "/state.json";
  State s;
  s.Email = "old@b.c";
  ASSERT_TRUE(SaveState(s, path));
  const std::string before = Read(path);
  // The temporary name is taken by a folder: the write fails before the move.
  fs::create_directory(path + ".tmp");
  s.Email = "new@b.c";
  EXPECT_FALSE(SaveState(s, path));
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(LoadState(path).Email, "old@b.c");
}

// Whatever is saved loads back: a state whose file would pass the loader's
// bound is refused by the save, which keeps the old file; one at the bound
// itself is saved and loads back whole.
TEST(State, TheSaveNeverWritesWhatTheLoaderRefuses) {
  TempDir d;
  const std::string path = d.Path() + "/state.json";
  State s;
  s.Email = "old@b.c";
  ASSERT_TRUE(SaveState(s, path));
  const std::string before = Read(path);

  s.Set.Main.push_back(MainEntry{.ID = "proc-a.exe", .On = true});
  s.Set.Main.back().Name = "n";
  std::size_t bare = EncodeState(s).size();
  s.Set.Main.back().Name = std::string(kMaxStateFile - bare + 1, 'n');
  ASSERT_EQ(EncodeState(s).size(), kMaxStateFile);
  ASSERT_TRUE(SaveState(s, path));
  EXPECT_EQ(LoadState(path), s);

  ASSERT_TRUE(SaveState(State{.Email = "old@b.c"}, path));
  s.Set.Main.back().Name += "n";
  auto r = SaveState(s, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Invalid) << r.error().Text();
  EXPECT_EQ(Read(path), before);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
}  // namespace velmo::desktop
