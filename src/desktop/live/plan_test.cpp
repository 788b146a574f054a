/*
 * Checks the session's decisions on small hand-built games and catalogues, without network or
 * service. Helpers build prefixes, regions and catalogue entries, and a counting rules source
 * shows when the lookup was reached. The tests follow the order of a session: rules and the whole
 * flag, launchers, processes and programs, regions and their block, then the targets. Tables carry
 * the cases where inputs compete, and each failing row prints its name.
 */
#include "desktop/live/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/uierror.h"

namespace velmo::desktop {
namespace {

using apitypes::AppTarget;
using apitypes::GameSummary;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the parse result unchecked, so a malformed literal is not reported as a test
// failure.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }

rules::Region R(std::string id, std::vector<std::string_view> cidrs = {}) {
  rules::Region r;
  r.ID = std::move(id);
  r.Name = r.ID;
  for (auto c : cidrs) r.CIDRs.push_back(P(c));
  return r;
}

// Sets just the id, name and kind; a test switches on the flags, stores or processes it needs.
GameSummary Entry(std::string id, std::string kind = "game") {
  GameSummary e;
  e.ID = std::move(id);
  e.Name = "Name of " + e.ID;
  e.Kind = std::move(kind);
  return e;
}

// Stands in for the rules lookup and counts its calls. The function captures this object by
// pointer, so the object must outlive it. The id "missing" gives an error; any other id gives
// rules named after it, with regions "eu" and "us".
struct RulesCalls {
  int calls = 0;
  GameRulesFn fn() {
    return [this](std::string_view id) -> Result<rules::Game> {
      ++calls;
      if (id == "missing") return std::unexpected(UIFail("unknown_game", "нет такой игры"));
      rules::Game g;
      g.ID = std::string(id);
      g.Name = "Rules " + g.ID;
      g.Regions = {R("eu"), R("us")};
      return g;
    };
  }
};

TEST(SessionRules, PseudoRules) {
  GameSummary listed = Entry("newgame");
  listed.Catalog = true;
  listed.Processes = {{"windows", {"newgame.exe"}}};
  std::vector<GameSummary> catalog{listed};
  RulesCalls rc;

  // Whole games are off here, yet the programs session must come back whole.
  auto programs = sessionRules("programs", catalog, false, rc.fn());
  ASSERT_TRUE(programs);
  EXPECT_TRUE(programs->whole);
  EXPECT_EQ(programs->rules.ID, "programs");
  EXPECT_EQ(programs->rules.Name, "Программы");
  EXPECT_EQ(programs->rules.Kind, "app");
  EXPECT_TRUE(programs->rules.Processes.empty());
  ASSERT_EQ(programs->rules.Regions.size(), 1u);
  EXPECT_EQ(programs->rules.Regions[0].ID, "split");
  EXPECT_EQ(programs->rules.Regions[0].Name, "Программы");

  // The entry has Catalog set, so with whole games off it must fail before gameRules is asked.
  auto off = sessionRules("newgame", catalog, false, rc.fn());
  ASSERT_FALSE(off);
  ASSERT_TRUE(FindUI(off.error()));
  EXPECT_EQ(FindUI(off.error())->Code, "not_learned");
  EXPECT_EQ(FindUI(off.error())->Msg,
            "Серверы этой игры ещё не изучены: нажмите «Изучить» или включите «Игры целиком» в Опциях");

  auto on = sessionRules("newgame", catalog, true, rc.fn());
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->whole);
  EXPECT_EQ(on->rules.ID, "newgame");
  EXPECT_EQ(on->rules.Kind, "game");
  EXPECT_EQ(on->rules.Processes, listed.Processes);
  ASSERT_EQ(on->rules.Regions.size(), 1u);
  EXPECT_EQ(on->rules.Regions[0].ID, "split");
  EXPECT_EQ(on->rules.Regions[0].Name, "Name of newgame");
  // None of the three sessions above may have asked for rules: two are built in place and one is
  // refused.
  EXPECT_EQ(rc.calls, 0);
}

TEST(SessionRules, WholeFlagTable) {
  struct Case {
    const char* name;
    std::optional<GameSummary> entry;
    bool wholeOK;
    bool want;
  };
  // Makes entry "g" with the two flags that can turn whole routing on.
  auto with = [](std::string kind, bool learned, bool whole) {
    GameSummary e = Entry("g", std::move(kind));
    e.Learned = learned;
    e.Whole = whole;
    return e;
  };
  // The empty kind in the "whole" row shows that just "app" is excluded, while a kind that is not
  // "game" still passes.
  const Case cases[] = {
      {"not listed", std::nullopt, true, false},
      {"neither flag", with("game", false, false), true, false},
      {"learned", with("game", true, false), true, true},
      {"whole", with("", false, true), true, true},
      {"learned, whole games off", with("game", true, true), false, false},
      {"app never whole", with("app", true, true), true, false},
  };
  for (const auto& c : cases) {
    std::vector<GameSummary> catalog;
    if (c.entry) catalog.push_back(*c.entry);
    // "G" is in each catalogue as a decoy: a lookup ignoring case would find it in the "not
    // listed" row.
    catalog.push_back(Entry("G"));  // ids compare exactly
    RulesCalls rc;
    auto got = sessionRules("g", catalog, c.wholeOK, rc.fn());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->whole, c.want) << c.name;
    EXPECT_EQ(got->rules.Name, "Rules g") << c.name;
    // The entries lack the Catalog flag, so the rules come from the lookup, once per session.
    EXPECT_EQ(rc.calls, 1) << c.name;
  }
  RulesCalls rc;
  // The lookup's own error must come out with its code intact, even with whole games allowed.
  auto missing = sessionRules("missing", {}, true, rc.fn());
  ASSERT_FALSE(missing);
  EXPECT_EQ(FindUI(missing.error())->Code, "unknown_game");
}

TEST(LauncherAlong, StoresAndLauncher) {
  GameSummary ubi = Entry("ubi");
  ubi.Stores = {{"ubisoft", {"123"}}};
  GameSummary both = Entry("both");
  both.Stores = {{"ea", {"1"}}};
  // The store and the launcher name different table rows, so both sets of names are due, Ubisoft's
  // first by table order.
  both.Launcher = "ubisoft";
  GameSummary steam = Entry("steam");
  // "steam" has no row in the table, so a listed game can still have no launcher.
  steam.Stores = {{"steam", {"730"}}};
  std::vector<GameSummary> catalog{ubi, both, steam};
  const std::vector<std::string> ubiNames{"upc.exe", "UbisoftConnect.exe", "UbisoftGameLauncher.exe",
                                          "UbisoftGameLauncher64.exe", "UplayWebCore.exe"};
  EXPECT_EQ(launcherAlong("ubi", catalog), ubiNames);
  auto bothNames = ubiNames;
  bothNames.push_back("EADesktop.exe");
  EXPECT_EQ(launcherAlong("both", catalog), bothNames);
  EXPECT_THAT(launcherAlong("steam", catalog), IsEmpty());
  EXPECT_THAT(launcherAlong("nowhere", catalog), IsEmpty());
}

TEST(SessionProcs, RulesThenSaved) {
  rules::Game g;
  g.Processes = {{"windows", {"Game.exe"}}, {"learned", {"learned.exe"}}};
  EXPECT_THAT(sessionProcs(g, ""), ElementsAre("Game.exe"));
  // The saved name matches apart from case, so it is not added and the rules' spelling stays.
  EXPECT_THAT(sessionProcs(g, "GAME.EXE"), ElementsAre("Game.exe"));
  EXPECT_THAT(sessionProcs(g, "other.exe"), ElementsAre("Game.exe", "other.exe"));
  // The key stays in the map with an empty list, a different case from a missing key.
  g.Processes["windows"].clear();  // no Windows names: the learned ones
  EXPECT_THAT(sessionProcs(g, ""), ElementsAre("learned.exe"));
  g.Processes.erase("learned");
  EXPECT_THAT(sessionProcs(g, ""), IsEmpty());
  // With both lists gone, the saved name alone is watched.
  EXPECT_THAT(sessionProcs(g, "saved.exe"), ElementsAre("saved.exe"));
}

TEST(WholePrograms, ProcsLaunchersAndAsked) {
  GameSummary ubi = Entry("ubi");
  ubi.Stores = {{"ubisoft", {"123"}}};
  std::vector<GameSummary> catalog{ubi};
  const std::vector<std::string> procs{"game.exe"};
  // Three matches are hidden here: "GAME.EXE" with the process, "Tool.exe" with the entry before
  // it, and "upc.exe" with a launcher. The first and last count just when the game is whole.
  const std::vector<std::string> asked{"GAME.EXE", "tool.exe", "Tool.exe", "upc.exe"};
  // Not whole: only the asked programs, each once, case aside.
  EXPECT_THAT(wholePrograms(false, "ubi", procs, catalog, asked), ElementsAre("GAME.EXE", "tool.exe", "upc.exe"));
  // Whole: the processes and the store's launchers first.
  std::vector<std::string> want{"game.exe"};
  for (auto& l : launcherAlong("ubi", catalog)) want.push_back(l);
  // Only "tool.exe" is new after the processes and launchers, and it keeps its place at the end.
  want.push_back("tool.exe");
  EXPECT_EQ(wholePrograms(true, "ubi", procs, catalog, asked), want);
  // An id outside the catalogue adds no launchers, so whole routing with no processes gives an
  // empty list.
  EXPECT_THAT(wholePrograms(true, "none", {}, catalog, {}), IsEmpty());
}

TEST(PickRegions, Table) {
  std::vector<rules::Region> abc{R("a"), R("b"), R("c")};
  std::vector<rules::Region> many;
  std::vector<std::string> first16;
  // Twenty regions exceed kMaxRegions, so the expected list ends at r15.
  for (int i = 0; i < 20; ++i) {
    many.push_back(R("r" + std::to_string(i)));
    if (i < 16) first16.push_back("r" + std::to_string(i));
  }
  // b and c tie at 25 ms and must keep the rules' order ahead of a at 40.
  const std::vector<RegionForecast> fast{{"a", 40, ""}, {"b", 25, ""}, {"c", 25, ""}};
  // A forecast with no usable entry must give no regions, unlike a null forecast, which gives them
  // all.
  const std::vector<RegionForecast> allFailed{{"a", 0, "no route"}, {"b", 0, "no route"}, {"c", 0, "x"}};
  // The last error-free entry wins; unknown ids and failed entries are ignored.
  const std::vector<RegionForecast> mixed{{"a", 10, ""}, {"a", 50, ""}, {"b", 1, "down"}, {"z", 1, ""}, {"c", 30, ""}};
  struct Case {
    const char* name;
    const std::vector<rules::Region>* regions;
    const std::vector<RegionForecast>* forecast;
    std::string requested;
    std::vector<std::string> want;
  } cases[] = {
      {"no forecast, empty", &many, nullptr, "", first16},
      {"no forecast, auto", &abc, nullptr, "auto", {"a", "b", "c"}},
      {"fastest first, ties in order", &abc, &fast, "auto", {"b", "c", "a"}},
      {"every region failed", &abc, &allFailed, "auto", {}},
      {"last entry wins", &abc, &mixed, "", {"c", "a"}},
      {"chosen as it stands", &abc, &fast, "nowhere", {"nowhere"}},
  };
  // In the "last entry wins" row, a ends at 50 ms, b is dropped for its error and z is no region
  // of the game; c at 30 ms therefore comes first, giving c, a.
  for (const auto& c : cases) EXPECT_EQ(pickRegions(*c.regions, c.forecast, c.requested), c.want) << c.name;
}

TEST(RegionLock, Table) {
  rules::Game g;
  // "eu" mixes IPv4 and IPv6, and "as" holds a /25, narrower than the /24 limit and so allowed.
  g.Regions = {R("eu", {"198.51.100.0/24", "2001:db8:1::/48"}), R("us", {"203.0.113.0/24"}), R("as", {"192.0.2.0/25"})};
  EXPECT_THAT(regionLock(g, "mars"), IsEmpty());
  EXPECT_THAT(regionLock(g, "eu"), ElementsAre(P("192.0.2.0/25"), P("203.0.113.0/24")));
  EXPECT_THAT(regionLock(g, "us"), ElementsAre(P("192.0.2.0/25"), P("198.51.100.0/24"), P("2001:db8:1::/48")));

  rules::Game wide = g;
  // A /16 in a region that was not chosen is wider than /24 and must cancel the block for "eu"
  // entirely.
  wide.Regions.push_back(R("big", {"10.0.0.0/16"}));
  EXPECT_THAT(regionLock(wide, "eu"), IsEmpty());
  rules::Game wide6 = g;
  // A /47 is one bit wider than the IPv6 limit of /48, so it tests the edge of the rule.
  wide6.Regions.push_back(R("big", {"2001:db8::/47"}));
  EXPECT_THAT(regionLock(wide6, "eu"), IsEmpty());
  // The chosen region's own wide prefix does not cancel the block.
  rules::Game ownWide = g;
  // The /8 belongs to the chosen region, which adds nothing to the block, so the result equals
  // that of "eu" without it.
  ownWide.Regions[0].CIDRs.push_back(P("10.0.0.0/8"));
  EXPECT_THAT(regionLock(ownWide, "eu"), ElementsAre(P("192.0.2.0/25"), P("203.0.113.0/24")));

  // Copied from wide, so the /16 region is still present; with a network list the other regions,
  // and their widths, are not looked at.
  rules::Game net = wide;
  net.Network = {P("198.51.0.0/16")};
  auto got = regionLock(net, "eu");  // the network list minus eu's 198.51.100.0/24
  EXPECT_FALSE(got.empty());
  // Each piece left over must start inside the /16 and outside the /24 cut from it.
  for (const auto& p : got) {
    EXPECT_TRUE(P("198.51.0.0/16").Contains(p.Addr())) << p.ToString();
    EXPECT_FALSE(P("198.51.100.0/24").Contains(p.Addr())) << p.ToString();
  }
}

// The expected city is the text after the last long dash, up to a comma, with outer spaces
// removed; an empty name gives an empty city.
TEST(RegionCity, Table) {
  EXPECT_EQ(regionCity("Европа — Франкфурт, Германия"), "Франкфурт");
  EXPECT_EQ(regionCity("А — Б — Москва"), "Москва");
  EXPECT_EQ(regionCity("  Москва  "), "Москва");
  EXPECT_EQ(regionCity("Stockholm, Sweden"), "Stockholm");
  EXPECT_EQ(regionCity(""), "");
}

TEST(Targets, CleanApps) {
  std::vector<std::string> apps{"discord", "", "cs2", "discord", "teamspeak"};
  for (int i = 0; i < 20; ++i) apps.push_back("app" + std::to_string(i));
  auto got = cleanApps("cs2", apps);
  // Of 25 entries, the empty one, the game's own id and the second "discord" go, which leaves 22;
  // the cap then cuts them to 15.
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got[0], "discord");
  EXPECT_EQ(got[1], "teamspeak");
  EXPECT_EQ(got[2], "app0");
}

// Numbers from zero, so the first id of each kind is known to the checks below: "r0", "a0".
std::vector<std::string> Ids(std::string prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(Targets, Budget) {
  std::vector<AppTarget> extra3{{"x0", "", ""}, {"x1", "", ""}, {"x2", "", ""}};
  // The want columns follow planTargets' arithmetic. "programs lead, retry" has budget 4: one
  // place for the lead and one kept for a region leave 2 apps, then 1 region and no extras. "room
  // for extras" has budget 16: 3 apps leave 13 places, 2 go to regions and all 3 extras fit, 8
  // targets in total.
  struct Case {
    const char* name;
    int regions, apps, extras;
    bool lead;
    std::size_t budget;
    std::size_t wantRegions, wantApps, wantExtras;
  } cases[] = {
      {"20 apps, one region", 1, 20, 0, false, 16, 1, 15, 0},
      {"retry with 4", 1, 20, 0, false, 4, 1, 3, 0},
      {"programs lead, 20 regions, 3 extras", 20, 0, 3, true, 16, 15, 0, 0},
      {"programs lead, 15 apps", 3, 15, 3, true, 16, 1, 14, 0},
      {"programs lead, retry", 3, 15, 3, true, 4, 1, 2, 0},
      {"room for extras", 2, 3, 3, false, 16, 2, 3, 3},
  };
  for (const auto& c : cases) {
    // The apps pass through cleanApps first, as TargetInput asks, so a row with 20 apps gives the
    // plan 15.
    TargetInput in{"cs2", Ids("r", c.regions), cleanApps("cs2", Ids("a", c.apps)),
                   std::vector<AppTarget>(extra3.begin(), extra3.begin() + c.extras), c.lead, "Amsterdam", "Frankfurt"};
    auto plan = planTargets(in, c.budget);
    const std::size_t lead = c.lead ? 1 : 0;
    EXPECT_LE(plan.apps.size(), c.budget) << c.name;
    EXPECT_EQ(plan.apps.size(), lead + c.wantRegions + c.wantApps + c.wantExtras) << c.name;
    EXPECT_EQ(plan.regions.size(), c.wantRegions) << c.name;
    if (c.lead) {
      EXPECT_EQ(plan.apps[0], (AppTarget{"programs", "split", "Amsterdam"})) << c.name;
    }
    // Guards the index below: at least one target must follow the lead.
    ASSERT_GT(plan.apps.size(), lead) << c.name;
    // The game's first region comes right after the lead, or first without one, with the game's
    // city and not the programs'.
    EXPECT_EQ(plan.apps[lead], (AppTarget{"cs2", "r0", "Frankfurt"})) << c.name;
    if (c.wantApps > 0) {
      // Apps start after the last region and carry neither region nor city.
      EXPECT_EQ(plan.apps[lead + c.wantRegions], (AppTarget{"a0", "", ""})) << c.name;
    }
    if (c.wantExtras > 0) {
      // Extras close the list in their given order, so the last target is the last extra that
      // fitted.
      EXPECT_EQ(plan.apps.back(), extra3[c.wantExtras - 1]) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmo::desktop
