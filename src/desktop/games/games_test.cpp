/*
 * Checks the catalogue's caches, the views built from them and the fixed tables against a scripted
 * HTTP service and a hand-moved clock. The fixture hands GameCatalog a fake process list, a fake
 * scan and a callback that collects dropped ids; a test scripts answers, calls the catalogue, then
 * counts the requests that reached the service to tell a cached answer from a fetched one. List
 * ages follow the fake clock, while the scripted delays and context timeouts of the concurrency
 * tests run in real time. The last two tests need no service: one pins table values, the other
 * reads the real process table.
 */
#include "desktop/games/games.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakeservice/fakeservice.h"

namespace velmo::desktop {
namespace {

using fakeservice::Answer;
using namespace std::chrono_literals;

// The two versions are what a refetch compares with the cached rules. Only cs2 has a region; dota2
// leaves the field out altogether.
std::string Catalog(std::int64_t cs2Version, std::int64_t dotaVersion) {
  return Cat(R"([{"id":"cs2","name":"Counter-Strike 2","version":)", cs2Version,
             R"(,"regions":[{"id":"eu","name":"Europe"}]},{"id":"dota2","name":"Dota 2","version":)", dotaVersion, "}]");
}

std::string Rules(const std::string& id, std::int64_t version) {
  return Cat(R"({"id":")", id, R"(","name":"x","version":)", version, "}");
}

// The catalogue shares this object with the fixture, so a test can change the names or turn on the
// failure after the catalogue is built, and the next listing shows it.
class FixedProcs final : public ProcessSource {
 public:
  Result<std::vector<std::string>> Names() override {
    if (fail) return Fail(Errc::IO, "no snapshot");
    return names;
  }
  std::vector<std::string> names;
  bool fail = false;
};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakeservice::FakeService::Start();
    ASSERT_TRUE(s) << s.error().Text();
    svc = std::move(*s);
    api = apiclient::Client::New(svc->URL(), "", apiclient::ClientOptions{.fallback_dns = {}});
    procs = std::make_shared<FixedProcs>();
    // The scan and dropped callbacks capture the fixture and read its members when called, so a
    // test may fill `installed` after this point. With `fail` empty, failures take the default
    // form: the label, then the error.
    cat = std::make_unique<GameCatalog>(CatalogOptions{
        .api = api,
        .clock = &clock,
        .log = Logger(),
        .procs = procs,
        .scan = [this] { return installed; },
        .fail = {},
        .dropped = [this](const std::vector<std::string>& ids) { dropped.insert(dropped.end(), ids.begin(), ids.end()); },
    });
  }
  // The catalogue holds its own share of the client, so it goes first; both shares are then given
  // up while the service still exists.
  void TearDown() override {
    cat.reset();
    api.reset();
  }
  // Matches the list's path exactly, so rules requests do not count. The number starts again from
  // zero after ClearRequests.
  std::size_t Fetches() const {
    std::size_t n = 0;
    for (const auto& r : svc->Requests()) n += r.path == "/v1/games";
    return n;
  }
  void Serve(std::string body) { svc->Script("GET", "/v1/games", Answer{.status = 200, .body = std::move(body)}); }
  // The list must not be null, so callers assert the result first.
  std::vector<std::string> IDs(const GameCatalog::List& l) {
    std::vector<std::string> ids;
    for (const auto& e : *l) ids.push_back(e.ID);
    return ids;
  }

  ContextPtr ctx = Context::Background();
  // GameCatalog keeps a reference to this clock, so it is declared before `cat` and destroyed
  // after it.
  FakeClock clock;
  std::unique_ptr<fakeservice::FakeService> svc;
  std::shared_ptr<apiclient::Client> api;
  std::shared_ptr<FixedProcs> procs;
  library::ScanResult installed;
  // Grows over a whole test; nothing empties it between fetches.
  std::vector<std::string> dropped;
  std::unique_ptr<GameCatalog> cat;
};

TEST_F(CatalogTest, FreshStaleAndFailed) {
  // Failed with nothing kept: the failure, under the list's label.
  svc->Script("GET", "/v1/games", fakeservice::ErrorAnswer(503, "down", "maintenance"));
  auto r = cat->catalog(ctx);
  ASSERT_FALSE(r);
  // The service's code can still be read through the label that was wrapped around the error.
  EXPECT_EQ(apiclient::Code(r.error()), "down");
  EXPECT_TRUE(r.error().Text().starts_with("Список игр: "));

  // Fresh: fetched once, then kept for ten minutes.
  Serve(Catalog(1, 1));
  svc->ClearRequests();
  ASSERT_TRUE(cat->catalog(ctx));
  clock.Advance(9min);
  r = cat->catalog(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(IDs(*r), (std::vector<std::string>{"cs2", "dota2"}));
  // The second call came at 9 minutes, under the limit of 10, so it sent nothing.
  EXPECT_EQ(Fetches(), 1u);

  // Stale: fetched again.
  clock.Advance(2min);
  // Inserting at position 1 puts the new entry just after the opening bracket, which makes three
  // entries. The list is now 11 minutes old.
  Serve(Catalog(1, 1).replace(1, 0, R"({"id":"new","name":"New"},)"));
  r = cat->catalog(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 3u);
  EXPECT_EQ(Fetches(), 2u);

  // Failed with an older list: that list, no error; the next call tries again.
  clock.Advance(11min);
  svc->Script("GET", "/v1/games", fakeservice::ErrorAnswer(502, "bad_gateway", "x"));
  r = cat->catalog(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 3u);
  ASSERT_TRUE(cat->catalog(ctx));
  // Two fetches came before. The failed one is the third, and since it leaves the fetch time alone
  // the list is still stale, so the call after it makes the fourth.
  EXPECT_EQ(Fetches(), 4u);

  // Forget makes the next call fetch at once.
  Serve(Catalog(1, 1));
  // Forget drops the list itself, not just its age, so a failed fetch after it would have no older
  // list to fall back on.
  cat->Forget();
  r = cat->catalog(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 2u);
}

TEST_F(CatalogTest, VersionChangeDropsRules) {
  Serve(Catalog(1, 1));
  svc->Script("GET", "/v1/games/cs2/rules", Answer{.status = 200, .body = Rules("cs2", 1)});
  svc->Script("GET", "/v1/games/dota2/rules", Answer{.status = 200, .body = Rules("dota2", 1)});
  svc->Script("GET", "/v1/games/gone/rules", Answer{.status = 200, .body = Rules("gone", 1)});
  ASSERT_TRUE(cat->catalog(ctx));
  // gameRules does not consult the list, so "gone" is fetched by its id although no catalogue
  // names it.
  for (const char* id : {"cs2", "dota2", "gone"}) ASSERT_TRUE(cat->gameRules(ctx, id));
  svc->ClearRequests();
  ASSERT_TRUE(cat->gameRules(ctx, "cs2"));  // cached
  EXPECT_TRUE(svc->Requests().empty());

  // cs2 moves to version 2; dota2 stays; "gone" leaves the list and keeps its rules.
  clock.Advance(11min);
  Serve(R"([{"id":"cs2","name":"Counter-Strike 2","version":2},{"id":"dota2","name":"Dota 2","version":1}])");
  svc->Script("GET", "/v1/games/cs2/rules", Answer{.status = 200, .body = Rules("cs2", 2)});
  ASSERT_TRUE(cat->catalog(ctx));
  // Only ids in the new list are compared: cs2 went from 1 to 2, dota2 stayed at 1, and "gone" is
  // never looked at. The callback runs before catalog returns, so the ids are already here.
  EXPECT_EQ(dropped, std::vector<std::string>{"cs2"});
  svc->ClearRequests();
  auto r = cat->gameRules(ctx, "cs2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, 2);
  ASSERT_TRUE(cat->gameRules(ctx, "dota2"));
  ASSERT_TRUE(cat->gameRules(ctx, "gone"));
  // The one request is for cs2; the other two came from the cache.
  EXPECT_EQ(svc->Requests().size(), 1u);

  // A failed rules fetch caches nothing.
  svc->Script("GET", "/v1/games/lol/rules", fakeservice::ErrorAnswer(404, "unknown_game", "no"));
  auto f = cat->gameRules(ctx, "lol");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Text().starts_with("Правила игры: "));
}

// Rules that a session grew are the ones gameRules gives, without a fetch.
TEST_F(CatalogTest, KeptRulesAreTheCachedOnes) {
  rules::Game grown;
  // KeepRules files the rules under this ID, so it must be set for gameRules to find them.
  grown.ID = "cs2";
  grown.Version = 7;
  cat->KeepRules(grown);
  auto r = cat->gameRules(ctx, "cs2");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version, 7);
  for (const auto& q : svc->Requests()) EXPECT_NE(q.path, "/v1/games/cs2/rules");
}

TEST_F(CatalogTest, OneFetchAtATimeWhileTheServiceHangs) {
  Serve(Catalog(1, 1));
  ASSERT_TRUE(cat->catalog(ctx));
  clock.Advance(11min);
  // The delay is long enough for the five calls below to finish while this fetch still hangs.
  svc->Script("GET", "/v1/games", Answer{.status = 200, .body = Catalog(1, 1), .delay = 1500ms});
  svc->ClearRequests();

  std::atomic<bool> done{false};
  std::thread slow([&] {
    auto r = cat->catalog(ctx);
    EXPECT_TRUE(r);
    done = true;
  });
  while (Fetches() == 0) std::this_thread::sleep_for(5ms);
  // Others get the kept list at once, without a fetch of their own.
  for (int i = 0; i < 5; ++i) {
    // The list is stale, but a fetch is running and a list is kept, so catalog returns it without
    // waiting.
    auto r = cat->catalog(ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->size(), 2u);
  }
  EXPECT_FALSE(done);
  slow.join();
  EXPECT_EQ(Fetches(), 1u);
}

TEST_F(CatalogTest, WaitersWithoutAListShareTheFetch) {
  svc->Script("GET", "/v1/games", Answer{.status = 200, .body = Catalog(1, 1), .delay = 500ms});
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (cat->catalog(ctx)) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  // One thread fetches; a waiter wakes when the round number moves, loops and finds a fresh list.
  // A thread that starts late finds the same list, so the count is 1 in any order.
  EXPECT_EQ(Fetches(), 1u);

  // A waiter whose own context ends stops waiting.
  cat->Forget();
  svc->Script("GET", "/v1/games", Answer{.status = 200, .body = Catalog(1, 1), .delay = 1000ms});
  // The count still includes the first fetch, so reaching 2 means this thread's request has
  // arrived. Only then may the short call start, or it could become the fetcher instead of a
  // waiter.
  std::thread first([&] { EXPECT_TRUE(cat->catalog(ctx)); });
  while (Fetches() < 2) std::this_thread::sleep_for(5ms);
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, 100ms);
  // The end of the short context wakes the wait while the round is unchanged, which gives the
  // context's error. The running fetch belongs to the first thread's context and goes on.
  auto r = cat->catalog(short_ctx);
  EXPECT_FALSE(r);
  cancel();
  first.join();
}

TEST_F(CatalogTest, GamesView) {
  Serve(R"([
    {"id":"cs2","name":"Counter-Strike 2","stores":{"steam":["730"]},"processes":{"windows":["cs2.exe"]},"version":1,
     "regions":[{"id":"eu","name":"Europe"}],"genres":["shooter"],"icon":"0123abcd"},
    {"id":"apex","name":"Apex Legends","stores":{"ea":["x"]},"processes":{"learned":["r5apex.exe"]},"version":1},
    {"id":"picked","name":"Picked One","version":1},
    {"id":"discord","name":"Discord","kind":"app","processes":{"windows":["Discord.exe"]},"version":1},
    {"id":"steamapp","name":"Steam","kind":"app","launcher":"steam","version":1}
  ])");
  // The epic copy shares only its name with the cs2 entry, the steam copy its store id; the third
  // matches nothing and has markup for a name.
  installed.Games = {
      {"epic", "cs", "Counter-Strike 2", "", ""},
      {"steam", "730", "CS2", "", ""},
      {"gog", "1", "<img src=x onerror=alert(1)>", "", "C:\\G\\game.exe"},
  };
  // A store's scan error must not fail the view or hide the copies that were found.
  installed.Errors.emplace("epic", Error("broken manifest"));
  // The case differs from the catalogue's "Discord.exe" on purpose: names are compared in lower
  // case.
  procs->names = {"DISCORD.EXE", "steam.exe", "init"};

  auto v = cat->Games(ctx, Picks{{"picked", "Picked.exe"}}, "cs2");
  ASSERT_TRUE(v) << v.error().Text();
  std::vector<std::string> order;
  for (const auto& g : v->Games) order.push_back(g.ID);
  // Running first, then installed, else catalogue order.
  EXPECT_EQ(order, (std::vector<std::string>{"discord", "cs2", "apex", "picked", "steamapp"}));
  const GameView& cs2 = v->Games[1];
  EXPECT_TRUE(cs2.Installed);
  EXPECT_EQ(cs2.Store, "steam");  // of the copy later in the scan's order
  EXPECT_EQ(cs2.Launcher, "steam");
  EXPECT_EQ(cs2.Short, "CS2");
  EXPECT_EQ(cs2.Kind, "game");
  EXPECT_EQ(v->Games[2].Procs, std::vector<std::string>{"r5apex.exe"});
  EXPECT_EQ(v->Games[2].Launcher, "ea");
  EXPECT_FALSE(v->Games[2].Installed);
  EXPECT_EQ(v->Games[3].Procs, std::vector<std::string>{"Picked.exe"});
  // This entry has no process names of its own, so it does not count as running although steam.exe
  // is.
  EXPECT_TRUE(v->Games[4].Procs.empty());
  ASSERT_EQ(v->Unruled.size(), 1u);
  EXPECT_EQ(v->Unruled[0].Exe, "game.exe");
  ASSERT_EQ(v->Launchers.size(), 3u);  // steam (two games, running), epic (one), gog (one)
  EXPECT_EQ(v->Launchers[0].ID, "steam");
  EXPECT_EQ(v->Launchers[0].Games, 1);
  EXPECT_TRUE(v->Launchers[0].Running);
  // Found through the entry's `launcher` field, as it lists no executables to match.
  EXPECT_EQ(v->Launchers[0].App, "steamapp");
  EXPECT_EQ(v->Launchers[1].ID, "epic");
  EXPECT_EQ(v->Launchers[2].ID, "gog");

  // Names from launcher files are text in the JSON, never markup.
  std::string j = ToJSON(*v);
  EXPECT_EQ(j.find('<'), std::string::npos);
  EXPECT_NE(j.find(R"("name":"\u003cimg src=x onerror=alert(1)\u003e")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("regions":[],)"), std::string::npos);
  EXPECT_NE(j.find(R"("genres":[])"), std::string::npos);
  EXPECT_NE(j.find(R"("aliases":null)"), std::string::npos);
  EXPECT_NE(j.find(R"("last_game":"cs2")"), std::string::npos);
  // Empty lists are written as [], while an empty last game is left out.
  EXPECT_EQ(ToJSON(GamesView{}), R"({"games":[],"unruled":[],"launchers":[]})");

  // Here the order is the catalogue's alone: "picked" is third there and discord fourth. The pick
  // now names a running process.
  EXPECT_EQ(cat->Running(ctx, Picks{{"picked", "init"}}), (std::vector<std::string>{"picked", "discord"}));
  procs->fail = true;
  // A failed process listing counts as nothing running, even with a catalogue at hand.
  EXPECT_TRUE(cat->Running(ctx, {}).empty());
}

// A game that keeps its region in its own settings file is marked, and so
// is each region the file can be set to; other games and regions are not.
TEST_F(CatalogTest, GamesViewMarksTheSettingsFileHints) {
  Serve(R"([
    {"id":"r6","name":"Rainbow Six Siege","version":1,"regions":[{"id":"paris","name":"Париж"},{"id":"tokyo","name":"Токио"}]},
    {"id":"cs2","name":"Counter-Strike 2","version":1,"regions":[{"id":"paris","name":"Париж"}]}
  ])");
  auto v = cat->Games(ctx, {}, "");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->Games.size(), 2u);
  const GameView& r6 = v->Games[0];
  EXPECT_TRUE(r6.OwnSetting);
  ASSERT_EQ(r6.Regions.size(), 2u);
  EXPECT_TRUE(r6.Regions[0].InSetting);
  EXPECT_FALSE(r6.Regions[1].InSetting);
  const GameView& cs2 = v->Games[1];
  EXPECT_FALSE(cs2.OwnSetting);
  // The same region id is marked for r6 but not here, so the mark depends on the game as well as
  // the region.
  EXPECT_FALSE(cs2.Regions[0].InSetting);
  const std::string j = ToJSON(*v);
  EXPECT_NE(j.find(R"({"id":"paris","name":"Париж","in_setting":true})"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("own_setting":true)"), std::string::npos) << j;
}

TEST_F(CatalogTest, WithoutCatalogue) {
  svc->Script("GET", "/v1/games", fakeservice::ErrorAnswer(500, "oops", "x"));
  EXPECT_FALSE(cat->Games(ctx, {}, ""));
  // Without any list Games fails, but Running just answers with no ids.
  EXPECT_TRUE(cat->Running(ctx, {}).empty());
}

TEST(Tables, LooksAndPrograms) {
  // The cs2 row ignores the name given and is the only one with an owner. The others show labels
  // made from the name: one word gives its first five letters, several give initials, four at
  // most, so six words become "OTTF". Upper-casing must work beyond ASCII, and two titles may
  // share a colour.
  struct Case {
    std::string id, name;
    TitleLook want;
  } cases[] = {
      {"cs2", "whatever", {"CS2", "#F5C542", "Valve"}},
      {"pubg", "PUBG: Battlegrounds", {"PB", "#A7B58C", ""}},
      {"apex", "Apex Legends", {"AL", "#8E7CF0", ""}},
      {"fortnite", "Fortnite", {"FORTN", "#7C8CFF", ""}},
      {"six", "one two three four five six", {"OTTF", "#C8703A", ""}},
      {"ru", "ведьмак три", {"ВТ", "#5AB0E8", ""}},
      {"el", "ελληνικό παιχνίδι", {"ΕΠ", "#C8703A", ""}},
      {"ge", "élan ödön łódź", {"ÉÖŁ", "#E0452F", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(lookOf(c.id, c.name), c.want) << c.id;

  EXPECT_EQ(knownPrograms().size(), 15u);
  EXPECT_EQ(knownPrograms()[1].ID, "web-chrome");
  EXPECT_TRUE(knownPrograms()[1].Far);
  EXPECT_EQ(launcherProcs("ubisoft").size(), 5u);
  EXPECT_EQ(launcherProcs("ea"), std::vector<std::string>{"EADesktop.exe"});
  EXPECT_TRUE(launcherProcs("nope").empty());
  EXPECT_EQ(launcherTitles("battlenet"), "Battle.net");
  // Both separators occur in the path, and the last one of either kind counts.
  EXPECT_EQ(exeName("C:\\a/b\\c.exe"), "c.exe");
}

TEST(Procs, ThisProcessRuns) {
  auto set = runningSet(*NewProcessSource());
  // This is the test binary's own name, so renaming the build target breaks the check.
  EXPECT_TRUE(set.contains("desktop_games_test"));
}

}  // namespace
}  // namespace velmo::desktop
