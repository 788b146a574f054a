// The main screen's pure parts: resolving entries, the session plan, the
// refresh lists, the add window's texts and the last-session card.
#include "desktop/main/screen.h"

#include <gtest/gtest.h>

#include "desktop/main/add.h"
#include "desktop/main/last.h"
#include "base/strings.h"
#include "desktop/core/osname.h"

namespace velmo::desktop {
namespace {

using apitypes::AppTarget;
using apitypes::GameSummary;

// Three entries cover the outcomes the tests need: two chat apps that can lead a plan or ride as
// extra targets, and one game. Discord alone has an icon, so the Resolve test can see that the
// catalogue's icon reaches the item.
std::vector<GameSummary> Catalog() {
  return {
      GameSummary{.ID = "discord", .Name = "Discord", .Kind = "app", .Processes = {{"windows", {"Discord.exe"}}}, .Icon = "3"},
      GameSummary{.ID = "telegram", .Name = "Telegram", .Kind = "app", .Processes = {{"windows", {"Telegram.exe"}}}},
      GameSummary{.ID = "cs2", .Name = "Counter-Strike 2", .Kind = "game", .Processes = {{"windows", {"cs2.exe"}}}},
  };
}

MainEntry On(std::string id, std::string route = "") { return MainEntry{.ID = std::move(id), .On = true, .Route = std::move(route)}; }
// Braced initializers run in written order, so procID reads exe before the last one moves it away;
// moving it earlier would build the ID from an emptied string.
MainEntry Free(std::string exe, std::string route = "") {
  return MainEntry{.ID = procID(exe), .On = true, .Route = std::move(route), .Exe = std::move(exe)};
}
// The id must resolve against Catalog(), because the optional is dereferenced without a check; an
// unknown id here is undefined behaviour, not a test failure.
MainItem Chat(std::string id, std::string route = "") { return *resolve(On(std::move(id), std::move(route)), Catalog(), {}); }

// Entries that do not resolve are dropped silently and the rest keep their order, on which the
// plan's leading app and extra targets depend. The On flag is not looked at here, so leaving out
// disabled entries is up to buildPlan.
std::vector<MainItem> Items(const std::vector<MainEntry>& entries) {
  std::vector<MainItem> out;
  for (const auto& e : entries)
    if (auto it = resolve(e, Catalog(), {})) out.push_back(*it);
  return out;
}

// The long names sit on both sides of the limit. 81 letters and ".exe" make 85 characters: the
// first, 80 more and the ending. One letter more fails on both systems, while 85 letters without
// an ending pass only off Windows.
TEST(MainEntries, ExecutableNames) {
  struct Case {
    std::string exe;
    bool windows, linux;
  } cases[] = {
      {"a.exe", true, true},
      {"My Game (x64).exe", true, true},
      {"game+2_final-1.0.exe", true, true},
      {"gamechat", false, true},
      {"GAME.EXE", false, true},
      {"game.Exe", false, true},
      {"game.sh", false, true},
      {".exe", false, false},
      {"_game.exe", false, false},
      {"_game", false, false},
      {"", false, false},
      {"игра.exe", false, false},
      {"игра", false, false},
      {"a/b.exe", false, false},
      {"bin/game", false, false},
      {std::string(81, 'a') + ".exe", true, true},
      {std::string(82, 'a') + ".exe", false, false},
      {std::string(85, 'a'), false, true},
      {std::string(86, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exeOK(c.exe, true), c.windows) << c.exe;
    EXPECT_EQ(exeOK(c.exe, false), c.linux) << c.exe;
    // The one-argument form has to agree with the column of the system the test was built for, so
    // one table serves all builds.
    EXPECT_EQ(exeOK(c.exe), buildOS() == "windows" ? c.windows : c.linux) << c.exe;
  }
  // Only the case changes: blanks, brackets and the ending stay in the ID. Names that differ in
  // case alone therefore get the same ID.
  EXPECT_EQ(procID("My Game (X64).exe"), "proc-my game (x64).exe");
}

TEST(MainEntries, Resolve) {
  // The catalogue is empty on purpose: browsers come from the known programs and must resolve
  // before a catalogue was ever fetched.
  auto chrome = resolve(On("web-chrome"), {}, {});
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->Kind, "web");
  EXPECT_TRUE(chrome->Whole && chrome->Far && !chrome->Ruled);
  EXPECT_EQ(chrome->Exes, std::vector<std::string>{"chrome.exe"});

  auto two = resolve(Free("Two Words.exe"), {}, {});
  ASSERT_TRUE(two);
  // The shown name is the file name without ".exe", used when the entry has no name of its own;
  // the "Икс" entry below shows that a saved name wins.
  EXPECT_EQ(two->Name, "Two Words");
  EXPECT_EQ(two->Kind, "proc");
  EXPECT_EQ(two->What, "программа");
  EXPECT_TRUE(two->Whole);
  auto named = resolve(MainEntry{.ID = "proc-x.exe", .On = true, .Name = "Икс", .Exe = "x.exe"}, {}, {});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Name, "Икс");
  // A well-formed ID does not help: the saved executable name is checked again on resolving, and
  // "_x.exe" fails on its leading underscore.
  EXPECT_FALSE(resolve(MainEntry{.ID = "proc-x.exe", .On = true, .Exe = "_x.exe"}, {}, {}));
  // A program without an ending of its kind resolves where the system's
  // programs have none, named after its file as it is.
  auto bare = resolve(Free("gamechat"), {}, {});
  ASSERT_EQ(bare.has_value(), buildOS() != "windows");
  if (bare) {
    EXPECT_EQ(bare->Name, "gamechat");
  }

  auto discord = resolve(On("discord"), Catalog(), {});
  ASSERT_TRUE(discord);
  EXPECT_EQ(discord->Kind, "chat");
  // An app with rules is not routed whole: Ruled is set and Whole is not, the reverse of the
  // browser above.
  EXPECT_TRUE(discord->Ruled && discord->Far && !discord->Whole);
  EXPECT_EQ(discord->What, "голос и чат");
  EXPECT_EQ(discord->Icon, "3");
  EXPECT_EQ(Chat("telegram").What, "сообщения, звонки и файлы");
  // Games do resolve, with a kind of their own, which lets a caller such as mainItems tell them
  // from the rest and take them off the list.
  EXPECT_EQ(resolve(On("cs2"), Catalog(), {})->Kind, "game");
  // Without a catalogue an app does not resolve; neither does an unknown id.
  EXPECT_FALSE(resolve(On("discord"), {}, {}));
  EXPECT_FALSE(resolve(On("nope"), Catalog(), {}));
}

// The plan has two cities: city for the programs and gameCity for a leading chat app. In the first
// case Chrome may only exit abroad, so Амстердам beats Steam's saved msk. In the second Steam has
// no route, so Epic's msk gives Москва. With Discord leading, its ams lands in gameCity and city
// stays empty.
TEST(MainPlan, Build) {
  struct Case {
    const char* name;
    std::vector<MainEntry> entries;
    std::string game, city, gameCity;
    std::vector<std::string> programs;
    std::vector<std::string> extra;  // game ids
  } cases[] = {
      {"a far browser forces its city", {On("web-chrome"), On("launcher-steam", "msk")}, "programs", "Амстердам", "",
       {"chrome.exe", "steam.exe"}, {}},
      {"the first route found wins", {On("launcher-steam"), On("launcher-epic", "msk")}, "programs", "Москва", "",
       {"steam.exe", "EpicGamesLauncher.exe"}, {}},
      {"msk before ams", {On("launcher-steam", "msk"), On("launcher-epic", "ams")}, "programs", "Москва", "",
       {"steam.exe", "EpicGamesLauncher.exe"}, {}},
      {"names once without regard to case", {On("launcher-rockstar"), Free("launcher.exe")}, "programs", "", "",
       {"Launcher.exe", "RockstarService.exe"}, {}},
      {"a chat app leads without programs", {On("discord", "ams"), On("telegram")}, "discord", "", "Амстердам", {},
       {"telegram"}},
      {"programs lead chat apps", {On("telegram"), On("launcher-gog")}, "programs", "", "", {"GalaxyClient.exe"},
       {"telegram"}},
      {"disabled and unresolvable entries carry nothing",
       {MainEntry{.ID = "web-chrome"}, On("nope"), MainEntry{.ID = "proc-x.exe", .On = true, .Exe = "_x.exe"}}, "", "",
       "", {}, {}},
  };
  for (const auto& c : cases) {
    MainPlan p = buildPlan(Items(c.entries));
    EXPECT_EQ(p.game, c.game) << c.name;
    EXPECT_EQ(p.city, c.city) << c.name;
    EXPECT_EQ(p.gameCity, c.gameCity) << c.name;
    // The comparison is exact in order and spelling. Rockstar's "Launcher.exe" comes first, so the
    // free "launcher.exe" counts as a repeat and the first spelling stays.
    EXPECT_EQ(p.programs, c.programs) << c.name;
    // Programs lead whenever there are some, even if a chat app stands earlier in the list, as
    // Telegram does before GOG.
    EXPECT_EQ(p.programsFirst, !c.programs.empty()) << c.name;
    std::vector<std::string> extra;
    for (const auto& t : p.extra) {
      extra.push_back(t.Game);
      EXPECT_TRUE(t.Region.empty()) << c.name;
    }
    EXPECT_EQ(extra, c.extra) << c.name;
    // A plan counts as empty by its game alone, which is how the last case, with nothing to carry,
    // is recognised.
    EXPECT_EQ(p.empty(), c.game.empty()) << c.name;
  }
}

TEST(MainPlan, AtMostSixteenExtraTargets) {
  // A browser in front makes "programs" the plan's own game, so the chat apps that follow all
  // compete for extra places and none becomes the leader.
  std::vector<MainItem> items = Items({On("web-chrome")});
  for (int i = 0; i < 20; ++i) {
    MainItem c = Chat("telegram");
    // The copies need ids of their own: extraKey is built from game, region and exit city, so
    // unchanged copies of Telegram would be one and the same target.
    c.Game = c.entry.ID = Cat("chat", i);
    c.Name = Cat("Чат ", i);
    items.push_back(c);
  }
  items.push_back(Chat("telegram"));  // a repeat of no new game and region
  MainPlan p = buildPlan(items);
  ASSERT_EQ(p.extra.size(), 16u);
  EXPECT_EQ(p.extra.front().Game, "chat0");
  EXPECT_EQ(p.extra.back().Game, "chat15");
  // Names follow the targets that got in: chat15 is the sixteenth and has one, chat16 was left out
  // and has none.
  EXPECT_EQ(p.names.count("chat15"), 1u);
  EXPECT_EQ(p.names.count("chat16"), 0u);
  EXPECT_EQ(p.names.at("programs"), "Программы");
}

TEST(MainPlan, SameAndExtras) {
  // Both plans have "programs" as their game, with the same two extra targets in opposite order.
  // samePlan accepts that, sameExtras does not.
  MainPlan a = buildPlan(Items({On("launcher-steam"), On("discord"), On("telegram")}));
  MainPlan b = buildPlan(Items({On("launcher-epic"), On("telegram"), On("discord")}));
  EXPECT_TRUE(samePlan(a, b));  // only the programs differ
  EXPECT_FALSE(sameExtras(a, b));  // the same targets in another order
  // Without a program Discord becomes the plan's game instead of an extra target, so the plan
  // differs although the chat apps are the same.
  MainPlan c = buildPlan(Items({On("discord"), On("telegram")}));
  EXPECT_FALSE(samePlan(a, c));
  // Steam's msk changes only the programs' city: enough to make another plan, while the extra
  // targets stay equal.
  MainPlan d = buildPlan(Items({On("launcher-steam", "msk"), On("discord"), On("telegram")}));
  EXPECT_FALSE(samePlan(a, d));
  EXPECT_TRUE(sameExtras(a, d));
  // An empty region still keeps its place, hence the two slashes in a row.
  EXPECT_EQ(extraKey(AppTarget{.Game = "discord", .Region = "", .ExitCity = "Москва"}), "discord//Москва");
}

TEST(MainPlan, RefreshListsKeepOwnTargetsAndTheBudget) {
  MainPlan p;
  p.game = "programs";
  p.programs = {"steam.exe"};
  p.extra = {AppTarget{.Game = "discord", .ExitCity = ""}, AppTarget{.Game = "telegram", .ExitCity = "Москва"}};
  std::vector<AppTarget> current = {AppTarget{.Game = "programs", .Region = "split"},
                                    AppTarget{.Game = "discord"}, AppTarget{.Game = "telegram", .ExitCity = ""}};
  RefreshLists l = refreshLists(current, p, "");
  ASSERT_EQ(l.full.size(), 3u);
  EXPECT_EQ(l.full[0].Game, "programs");
  ASSERT_EQ(l.kept.size(), 2u);  // telegram's exit changed: asked afresh
  EXPECT_EQ(l.kept[1].Game, "discord");

  // 16 extra targets beside the programs' own: the 16th does not fit.
  p.extra.clear();
  for (int i = 0; i < 16; ++i) p.extra.push_back(AppTarget{.Game = Cat("chat", i)});
  // The programs' own target takes one of the 16 places, which leaves 15 for chat0 to chat14.
  // Discord and Telegram are still in current but no longer in the plan, so they take no place.
  l = refreshLists(current, p, "");
  EXPECT_EQ(l.full.size(), 16u);
  EXPECT_EQ(l.full.back().Game, "chat14");
}

TEST(MainAddTexts, PluralAndConnections) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {{1, "1 TCP-соединение"},  {3, "3 TCP-соединения"},  {22, "22 TCP-соединения"}, {5, "5 TCP-соединений"},
               {11, "11 TCP-соединений"}, {12, "12 TCP-соединений"}, {14, "14 TCP-соединений"}, {111, "111 TCP-соединений"},
               {21, "21 TCP-соединение"}, {0, "0 TCP-соединений"}};
  // The last digit picks the Russian form: 1 the first, 2 to 4 the second, others the third.
  // Remainders 11 to 14 of a hundred take the third, so 21 and 111 differ although both end in 1.
  for (const auto& c : cases) EXPECT_EQ(plural(c.n, "TCP-соединение", "TCP-соединения", "TCP-соединений"), c.want) << c.n;
  EXPECT_EQ(connText(3, 2), "3 TCP-соединения, UDP");
  EXPECT_EQ(connText(0, 4), "UDP");
  EXPECT_EQ(connText(0, 0), "");
}

// Only t and o are filled; the other pings stay unset, which the last check of the series test
// relies on.
std::vector<LiveSample> Samples(std::size_t n, std::function<std::optional<double>(std::size_t)> o) {
  std::vector<LiveSample> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i].t = 1'000 * static_cast<std::int64_t>(i);
    s[i].o = o(i);
  }
  return s;
}

TEST(LastCard, SeriesLengthsAndPoints) {
  struct Case {
    std::size_t n;
    std::size_t points;
  } cases[] = {{60, 60}, {90, 90}, {91, 46}, {180, 90}, {181, 61}};
  // The lengths fit chunks of n / 90 rounded up: 91 samples go in twos and give 46 points, the
  // last from a single sample, and 181 go in threes and give 61.
  for (const auto& c : cases)
    EXPECT_EQ(pingSeries(Samples(c.n, [](std::size_t) { return 20.0; }), &LiveSample::o).size(), c.points) << c.n;

  // Chunks of two: 30 and 40 give the upper middle; of three, the middle.
  auto two = Samples(92, [](std::size_t i) { return i % 2 ? 40.0 : 30.0; });
  EXPECT_EQ(pingSeries(two, &LiveSample::o).front(), 40);
  auto three = Samples(181, [](std::size_t i) { return 30.0 + 5.0 * static_cast<double>(i % 3); });
  EXPECT_EQ(pingSeries(three, &LiveSample::o).front(), 35);

  // No ping in the first ten: they take the first real point; a gap in the
  // middle repeats the point before it; a silent end gives no series.
  auto gaps = Samples(60, [](std::size_t i) -> std::optional<double> {
    // With 60 samples a point stands for one sample, so indexes match. Sample 10 is the first with
    // a ping, 10.0 + 0.10, hence 10.1 in points 0 to 9.
    if (i < 10 || i == 30) return std::nullopt;
    return 10.0 + static_cast<double>(i) / 100.0;
  });
  auto s = pingSeries(gaps, &LiveSample::o);
  ASSERT_EQ(s.size(), 60u);
  EXPECT_EQ(s[0], 10.1);
  EXPECT_EQ(s[9], 10.1);
  EXPECT_EQ(s[30], s[29]);
  auto silentEnd = Samples(60, [](std::size_t i) -> std::optional<double> {
    if (i == 59) return std::nullopt;
    return 0.0;
  });
  EXPECT_TRUE(pingSeries(silentEnd, &LiveSample::o).empty());
  EXPECT_TRUE(pingSeries(Samples(60, [](std::size_t) { return 5.0; }), &LiveSample::d).empty());
}

TEST(LastCard, Card) {
  SessionFacts f{.all = Samples(60, [](std::size_t) { return 42.0; }),
                 .home = HomeFigures{.spiky = false, .medianMs = 2.34},
                 .started = WallTime(std::chrono::seconds(1'700'000'000)),
                 .game = "programs",
                 .rulesName = ""};
  // A zero med_o counts as not measured, so the card's ping comes from avg_o: 42.36 becomes 42.4.
  // Loss 1.66 becomes 1.7, and the home median 2.34 becomes 2.3.
  RawJSON sum{R"({"duration_ms":61000,"med_o":0,"avg_o":42.36,"loss_o":1.66})"};
  auto c = lastCard(f, sum);
  ASSERT_TRUE(c);
  // The whole text is compared, so key order matters, and a home that is not spiky adds no key.
  // Short and hue are asked from lookOf, so a new look does not break the test.
  EXPECT_EQ(ToJSON(*c), R"({"game":"programs","name":"programs","short":")" + lookOf("programs", "programs").Short +
                            R"(","hue":")" + lookOf("programs", "programs").Hue +
                            R"(","at":1700000000000,"duration_ms":61000,"via":42.4,"loss":1.7,"via_series":[)" +
                            [] {
                              std::string s;
                              for (int i = 0; i < 60; ++i) s += i ? ",42" : "42";
                              return s;
                            }() +
                            R"(],"home_ms":2.3})");

  // The summary's home view wins over the session's own.
  auto h = lastCard(f, RawJSON{R"({"med_o":30,"home":{"spiky":true,"median_ms":7.25}})"});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->HomeSpiky);
  // Rounding at the half goes up: 7.25 is exact in binary and becomes 7.3.
  EXPECT_EQ(h->HomeMs, 7.3);
  EXPECT_EQ(h->Via, 30);

  // Too short, or a tunnel that never answered: no card.
  SessionFacts shortF = f;
  // 59 samples are one short of the least a card needs; the unchanged f with 60 passed above.
  shortF.all.pop_back();
  EXPECT_FALSE(lastCard(shortF, sum));
  EXPECT_FALSE(lastCard(f, RawJSON{R"({"med_o":0,"avg_o":0})"}));
  // Good samples are not enough: without a ping figure in the summary there is no card.
  EXPECT_FALSE(lastCard(f, RawJSON{}));
}

}  // namespace
}  // namespace velmo::desktop
