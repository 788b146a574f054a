/*
 * Checks that the state survives a save and a load, that a bad file gives the defaults, and that
 * both directions keep to the bounds in state.h. Files come either from SaveState or, where a test
 * needs content that SaveState would refuse or write in another form, straight from a stream or
 * WriteFileDurably. The larger tests build states close to kMaxStateFile, using control characters
 * because JSON must escape them and they take far more room in the file than in memory.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "desktop/core/state.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// A file that cannot be read gives an empty text, so a comparison with the expected content fails
// instead of using a missing result.
std::string Read(const std::string& p) {
  auto r = device::ReadFile(p);
  return r ? *r : "";
}

// If stat fails, st keeps its zeros and the result is 0, which matches none of the expected modes.
// The mask leaves out the file type bits.
int Mode(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(State, MissingFileGivesDefaultsAndSavesThemOwnerOnly) {
  TempDir d;
  // The folder sub does not exist yet, so the save has to make it, and with owner-only rights.
  const std::string path = d.Path() + "/sub/state.json";
  State s = LoadState(path);
  EXPECT_TRUE(s.Set.SlowUpdates);
  EXPECT_TRUE(s.Set.WiFiGame);
  EXPECT_EQ(s, State{});
  ASSERT_TRUE(SaveState(s, path));
  // The two switches that default to true are written, while every other key is empty and left
  // out.
  EXPECT_EQ(Read(path), "{\n  \"settings\": {\n    \"slow_updates\": true,\n    \"wifi_game\": true\n  }\n}");
  EXPECT_EQ(Mode(d.Path() + "/sub"), 0700);
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(State, RoundTripKeepsEveryKeyInOrder) {
  TempDir d;
  const std::string path = d.Path() + "/state.json";
  // Every optional key gets a value that is not empty, or it would be missing from the text
  // searched below. SlowUpdates is set against its default, so the load must really read it.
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
  // Each search starts where the last key was found, so a key out of order is not found. The
  // closing quote in the search text keeps "last" from matching "last_game".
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
  // The array lacks its closing bracket. The session and slow_updates before it are well formed,
  // yet neither may reach the result.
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
  // The new address differs from the old one, so the load at the end shows which of the two states
  // is on disk.
  s.Email = "new@b.c";
  EXPECT_FALSE(SaveState(s, path));
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(LoadState(path).Email, "old@b.c");
}

// Whatever is saved loads back: a state whose file form would pass the
// loader's bound is written without indentation; one that does not fit even
// so is refused and the old file stays.
TEST(State, TheSaveNeverWritesWhatTheLoaderRefuses) {
  TempDir d;
  const std::string path = d.Path() + "/state.json";
  State s;
  s.Email = "old@b.c";
  ASSERT_TRUE(SaveState(s, path));
  const std::string before = Read(path);

  // Many records within their bounds, their texts written with escapes: the
  // indentation alone takes the file past the bound.
  const char ctl = '\x01';
  for (std::size_t i = 0; i < kMaxHints; ++i)
    s.Hints.push_back(HintWrite{"cs2", Cat("/g/", i, ".ini"), std::string(kMaxValueBytes, ctl), "eu"});
  for (std::size_t i = 0; i < kMaxMainEntries; ++i)
    s.Set.Main.push_back(MainEntry{.ID = Cat("e", i), .Name = std::string(kMaxNameBytes, ctl)});
  // Counting from 1000 keeps all the keys at four digits, so they have equal length and sort in
  // the order of their numbers.
  auto proc = [&](std::size_t i) { return Cat("g", 1000 + i); };
  std::size_t procs = 0;
  // Adds programs in batches of 16, which saves encoding the whole state after every one, until
  // the indented form is too large. The next loop takes them back one at a time until the form
  // without indentation fits.
  while (EncodeState(s).size() <= kMaxStateFile && procs < kMaxGameProcs)
    for (std::size_t n = 0; n < 16 && procs < kMaxGameProcs; ++n, ++procs)
      s.Set.GameProcs[proc(procs)] = std::string(kMaxNameBytes, ctl);
  while (procs > 0 && ToJSON(s).size() > kMaxStateFile) s.Set.GameProcs.erase(proc(--procs));
  // Makes sure that the setup is right: if the indented form still fitted, the save below would
  // not test the other form.
  ASSERT_GT(EncodeState(s).size(), kMaxStateFile);
  ASSERT_TRUE(SaveState(s, path));
  EXPECT_LE(Read(path).size(), kMaxStateFile);
  EXPECT_EQ(LoadState(path), s);

  // Too large even so, or holding what the loader would cut: refused, and
  // the old file stays.
  for (auto over : std::vector<std::function<void(State&)>>{
           [](State& t) { t.Hints.back().Was = std::string(kMaxStateFile, 'w'); },
           [](State& t) { t.Hints.push_back(HintWrite{"cs2", "/g/one-more.ini", "", "eu"}); },
           [](State& t) { t.Slowed.assign(kMaxSlowed + 1, "v"); },
       }) {
    // Puts the small first state back, so that the file equals before again and any change by the
    // refused save would show.
    ASSERT_TRUE(SaveState(State{.Email = "old@b.c"}, path));
    State t = s;
    over(t);
    auto r = SaveState(t, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Invalid) << r.error().Text();
    EXPECT_EQ(Read(path), before);
    // The refusal comes before the write starts, so there is no temporary file either.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

// A file that fits but whose state re-encodes larger (control characters
// kept as escapes, a last card whose numbers take another form) loads as a
// state that can be saved again: the card goes first.
TEST(State, WhatLoadsCanBeSavedAgain) {
  TempDir d;
  const std::string path = d.Path() + "/state.json";
  State s;
  s.Session = "tok";
  // The names and file names take 200 × 512 × 6 = 614,400 bytes once escaped.
  for (std::size_t i = 0; i < kMaxMainEntries; ++i)
    s.Set.Main.push_back(MainEntry{.ID = Cat("e", i), .Name = std::string(kMaxNameBytes, '\x01'),
                                   .Exe = std::string(kMaxNameBytes, '\x01')});
  std::string card = "[1E5";
  while (card.size() < 28 << 10) card += ",1E5";
  card += "]";
  auto proc = [&](std::size_t i) { return Cat("g", 1000 + i); };
  // Adding the card costs its own length and the 8 bytes of the key with its comma, quotes and
  // colon; 16 leaves a little to spare.
  auto room = [&] { return ToJSON(s).size() + card.size() + 16 <= kMaxStateFile; };
  std::size_t procs = 0;
  // Fills the file almost to the bound, so that a card that grows when encoded again takes the
  // state past it.
  while (room() && procs < kMaxGameProcs)
    for (std::size_t n = 0; n < 16 && procs < kMaxGameProcs; ++n, ++procs)
      s.Set.GameProcs[proc(procs)] = std::string(kMaxNameBytes - 8, '\x01');
  while (procs > 0 && !room()) s.Set.GameProcs.erase(proc(--procs));
  // The card is spliced in as text, in place of the closing brace, so that the file holds its
  // numbers exactly as written above. Setting s.Last and encoding could change their form.
  std::string text = ToJSON(s);
  text.pop_back();
  text += Cat(",\"last\":", card, "}");
  ASSERT_LE(text.size(), kMaxStateFile);
  ASSERT_TRUE(device::WriteFileDurably(path, text));

  StateDrops got;
  State loaded = LoadState(path, &got);
  EXPECT_EQ(loaded.Session, "tok");
  EXPECT_TRUE(loaded.Last.empty());
  EXPECT_EQ(got.last, 1u);
  // Dropping the card made enough room, so the lists that would go next must be whole.
  EXPECT_EQ(loaded.Set.Main, s.Set.Main);
  EXPECT_EQ(loaded.Set.GameProcs, s.Set.GameProcs);
  EXPECT_TRUE(SaveState(loaded, path)) << "what loaded cannot be saved";
  EXPECT_EQ(LoadState(path), loaded);
}

// The loader holds the state to what the page and the service could have put
// into it, and says what it dropped.
TEST(State, TheLoaderCutsTheStateToItsBounds) {
  const std::string id(kMaxIDBytes, 'i'), longID(kMaxIDBytes + 1, 'i');
  const std::string longName(kMaxNameBytes + 1, 'n');
  // make fills a state, check looks at what was loaded from it, and drops holds the counts the
  // loader should report.
  struct Case {
    const char* name;
    std::function<void(State&)> make;
    std::function<void(const State&)> check;
    StateDrops drops;
  };
  auto entries = [](std::size_t n) {
    std::vector<MainEntry> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(MainEntry{.ID = Cat("proc-", i, ".exe"), .On = true});
    return v;
  };
  const Case cases[] = {
      {"main entries past the limit", [&](State& s) { s.Set.Main = entries(kMaxMainEntries + 5); },
       [&](const State& s) { EXPECT_EQ(s.Set.Main, entries(kMaxMainEntries)); }, StateDrops{.main = 5}},
      {"a main entry twice, and ids, names and files too long",
       [&](State& s) {
         // The first "a" stays, as its On shows, and so does the id of exactly 128 bytes. The
         // second "a", the long id, the long name, the long file name and the empty id make five
         // drops.
         s.Set.Main = {MainEntry{.ID = "a", .On = true}, MainEntry{.ID = "a"}, MainEntry{.ID = longID},
                       MainEntry{.ID = "b", .Name = longName}, MainEntry{.ID = "c", .Exe = longName},
                       MainEntry{.ID = ""}, MainEntry{.ID = id}};
       },
       [&](const State& s) {
         EXPECT_EQ(s.Set.Main, (std::vector<MainEntry>{MainEntry{.ID = "a", .On = true}, MainEntry{.ID = id}}));
       },
       StateDrops{.main = 5}},
      {"fixed regions past the limit and too long",
       [&](State& s) {
         // The two oversized entries go without taking a place. Of the 201 good ones, r1000 to
         // r1200, the last is one too many, which makes three drops.
         s.Set.Regions = {{longID, "eu"}, {"g", longID}};
         for (std::size_t i = 0; i < kMaxFixedRegions + 1; ++i) s.Set.Regions[Cat("r", 1000 + i)] = "eu";
       },
       [&](const State& s) {
         EXPECT_EQ(s.Set.Regions.size(), kMaxFixedRegions);
         EXPECT_FALSE(s.Set.Regions.contains("g"));
       },
       StateDrops{.regions = 3}},
      {"texts too long",
       [&](State& s) {
         // Via goes with the session and has no count of its own. The card is 65,536 letters and
         // two quotes, two bytes over its bound.
         s.Session = std::string(kMaxTokenBytes + 1, 's');
         s.Via = "mail";
         s.Email = std::string(kMaxEmailBytes + 1, 'e');
         s.Set.LastGame = longID;
         s.Set.GameProcs = {{"cs2", longName}, {longID, "x.exe"}, {"dota2", "dota2.exe"}};
         s.Last = RawJSON{Cat("\"", std::string(kMaxLastCard, 'l'), "\"")};
       },
       [&](const State& s) {
         EXPECT_EQ(s.Session, "");
         EXPECT_EQ(s.Via, "");
         EXPECT_EQ(s.Email, "");
         EXPECT_EQ(s.Set.LastGame, "");
         EXPECT_EQ(s.Set.GameProcs, (std::map<std::string, std::string>{{"dota2", "dota2.exe"}}));
         EXPECT_TRUE(s.Last.empty());
       },
       StateDrops{.session = 1, .email = 1, .lastGame = 1, .gameProcs = 2, .last = 1}},
      {"picked programs, settings-file records and policy values past their limits and too long",
       [&](State& s) {
         // Two of the 502 programs are past the limit. Each of the first four records has a
         // different field too long, and one of the 65 good ones is past 64, so five go. The long
         // policy value and one of the 33 short ones make two.
         for (std::size_t i = 0; i < kMaxGameProcs + 2; ++i) s.Set.GameProcs[Cat("g", 1000 + i)] = "x.exe";
         s.Hints = {HintWrite{longID, "/a.ini", "", "eu"}, HintWrite{"cs2", std::string(kMaxPathBytes + 1, 'p'), "", "eu"},
                    HintWrite{"cs2", "/b.ini", std::string(kMaxValueBytes + 1, 'w'), "eu"},
                    HintWrite{"cs2", "/c.ini", "", std::string(kMaxValueBytes + 1, 'v')}};
         for (std::size_t i = 0; i < kMaxHints + 1; ++i) s.Hints.push_back(HintWrite{"cs2", Cat("/g/", i, ".ini"), "", "eu"});
         s.Slowed.assign(kMaxSlowed + 1, "v");
         s.Slowed.insert(s.Slowed.begin(), longName);
       },
       [&](const State& s) {
         EXPECT_EQ(s.Set.GameProcs.size(), kMaxGameProcs);
         ASSERT_EQ(s.Hints.size(), kMaxHints);
         EXPECT_EQ(s.Hints.front().Path, "/g/0.ini");
         EXPECT_EQ(s.Slowed, std::vector<std::string>(kMaxSlowed, "v"));
       },
       StateDrops{.gameProcs = 2, .hints = 5, .slowed = 2}},
      {"everything at its bound stays",
       [&](State& s) {
         // The bounds are inclusive: texts and lists of exactly the greatest size are kept, and
         // any() stays false.
         s.Session = std::string(kMaxTokenBytes, 's');
         s.Email = std::string(kMaxEmailBytes, 'e');
         s.Set.LastGame = id;
         s.Set.Main = entries(kMaxMainEntries);
         s.Set.Main[0].Name = std::string(kMaxNameBytes, 'n');
       },
       [&](const State& s) {
         EXPECT_EQ(s.Session.size(), kMaxTokenBytes);
         EXPECT_EQ(s.Set.Main.size(), kMaxMainEntries);
       },
       StateDrops{}},
  };
  TempDir d;
  const std::string path = d.Path() + "/state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    c.make(s);
    // Written without SaveState, which would refuse a state over the bounds before the loader
    // could see it.
    ASSERT_TRUE(device::WriteFileDurably(path, ToJSON(s)));
    StateDrops got;
    State loaded = LoadState(path, &got);
    c.check(loaded);
    // The counts are compared one by one, so a failure names the key that is wrong.
    EXPECT_EQ(got.session, c.drops.session);
    EXPECT_EQ(got.email, c.drops.email);
    EXPECT_EQ(got.lastGame, c.drops.lastGame);
    EXPECT_EQ(got.regions, c.drops.regions);
    EXPECT_EQ(got.gameProcs, c.drops.gameProcs);
    EXPECT_EQ(got.main, c.drops.main);
    EXPECT_EQ(got.last, c.drops.last);
    EXPECT_EQ(got.hints, c.drops.hints);
    EXPECT_EQ(got.slowed, c.drops.slowed);
    EXPECT_EQ(got.any(), c.drops.any());
    // What loaded saves again.
    EXPECT_TRUE(SaveState(loaded, path));
  }
}

}  // namespace
}  // namespace velmo::desktop
