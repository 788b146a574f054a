/*
 * Tests whole-game following at three levels: the pure tick and list functions, WholeFollow over a
 * scripted session, and rule growth through grownApps. The Following fixture stands in for the
 * session: its callbacks record what they are given, and the tests change flows, apps and the
 * clock between calls. A real LiveLearn is wired in and shares the same mutex and learning state,
 * so holding and reporting run their true code. The ticks within a test depend on one another,
 * because each leaves counts and flags for the next.
 */
#include "desktop/live/watchers/whole_game.h"

#include <gtest/gtest.h>

#include "apitypes/error.h"
#include "base/strings.h"
// The follow's hold and report run live learning's own.
#include "desktop/live/watchers/live_learning.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using apitypes::AppTarget;

// Dereferences the parse result unchecked, so it is meant for well-formed literals only.
AddrPort AP(const char* s) { return *AddrPort::Parse(s); }

// The two regions differ on purpose: eu has an echo probe and us has none, which gives the tests
// both ways of choosing a ping target.
rules::Game Rules() {
  rules::Game g;
  g.ID = "cs2";
  g.Name = "CS2";
  g.Regions = {{.ID = "eu", .Name = "Европа — Стокгольм", .CIDRs = {*Prefix::Parse("155.133.0.0/16")},
                .Probes = {{"155.133.9.9:7", "udp-echo"}}},
               {.ID = "us", .Name = "США — Вашингтон", .CIDRs = {*Prefix::Parse("162.254.0.0/16")}}};
  return g;
}

TEST(WholeTick, CountsQualifyingFlowsAndFindsTheMainServer) {
  WholeState w;
  LearnState l;
  const MonoTime now = MonoTime{} + 1000s;
  // The first tick counts whole counts.
  FlowMap first = {
      {AP("155.133.1.1:27015"), {300, 300}},  // the main server, in eu
      {AP("155.133.1.2:27015"), {300, 10}},   // as busy, later in the walk: not the main server
      {AP("155.133.1.3:27015"), {99, 99}},    // too few
      {AP("155.133.1.4:443"), {900, 900}},    // web
      {AP("192.168.1.1:27015"), {900, 900}},  // private
      {AP("155.133.1.5:53"), {900, 900}},     // a service
      {AP("162.159.130.1:50000"), {5000, 0}}, // voice chat: never the main server
      {AP("203.0.113.50:27015"), {200, 200}}, // a server no region covers
  };
  auto t = wholeTickLocked(w, l, Rules(), first, now);
  // Both eu servers sent 300, so the tie goes to the lower address. The voice server sent 5000 and
  // is passed over because it belongs to an app.
  EXPECT_EQ(t.main, AP("155.133.1.1:27015"));
  EXPECT_EQ(t.ping, AP("155.133.9.9:7"));  // the region's echo target
  EXPECT_EQ(t.apps, std::vector<std::string>{"discord"});
  // Of the flows that qualify, only the voice server has received nothing.
  ASSERT_EQ(t.newlySilent.size(), 1u);
  EXPECT_EQ(t.newlySilent[0].first, AP("162.159.130.1:50000"));
  // The order follows the map's addresses, not the packet counts. The eu servers are absent
  // because the rules cover them.
  EXPECT_EQ(t.targets, (std::vector<apitypes::LearnedTarget>{{AP("162.159.130.1:50000"), "udp"},
                                                            {AP("203.0.113.50:27015"), "udp"}}));
  EXPECT_EQ(w.deaf, 0);

  // Second tick: deltas; a fallen count counts whole; the us server has no
  // echo target, so the server itself is pinged.
  FlowMap second = {
      {AP("155.133.1.1:27015"), {350, 350}},  // 50 sent: too few now
      {AP("162.254.1.1:27015"), {200, 0}},
      {AP("162.159.130.1:50000"), {5100, 5}},
      {AP("203.0.113.50:27015"), {150, 150}},  // fell: counts whole (150 < 200), its /24 reported already
  };
  // Packets sent in this tick are 50 for the eu server, 200 for the us one, 5100 - 5000 = 100 for
  // voice and 150 for the uncovered server. The us server is therefore the busiest that is no app.
  t = wholeTickLocked(w, l, Rules(), second, now + 20s);
  EXPECT_EQ(t.main, AP("162.254.1.1:27015"));
  EXPECT_EQ(t.ping, AP("162.254.1.1:0"));
  // Voice and the uncovered server reach the report rule again, but both were kept on the first
  // tick.
  EXPECT_TRUE(t.targets.empty());
  // Its 100 packets just meet the threshold; with 99 the flow would be skipped and the server
  // would stay in the silent set.
  EXPECT_EQ(w.silent.count(AP("162.159.130.1:50000")), 0u);  // answered again
  // The main server changed since the last tick, and the new one's first unanswered tick counts as
  // 1.
  EXPECT_EQ(w.deaf, 1);
  EXPECT_FALSE(t.goStraight);
  ASSERT_EQ(t.newlySilent.size(), 1u);

  // A deaf tick in a row sends the game straight; once straight, never again.
  t = wholeTickLocked(w, l, Rules(), {{AP("162.254.1.1:27015"), {400, 0}}}, now + 40s);
  // 400 - 200 = 200 packets sent and none received, the second such tick in a row.
  EXPECT_EQ(w.deaf, 2);
  EXPECT_TRUE(t.goStraight);
  EXPECT_TRUE(t.newlySilent.empty());  // logged once
  l.straight = true;
  // The count goes on to 3 here, but the straight flag set above keeps goStraight false.
  t = wholeTickLocked(w, l, Rules(), {{AP("162.254.1.1:27015"), {600, 0}}}, now + 60s);
  EXPECT_FALSE(t.goStraight);
  // An answer starts the count again.
  wholeTickLocked(w, l, Rules(), {{AP("162.254.1.1:27015"), {800, 1}}}, now + 80s);
  // One packet received against 200 sent is enough for the reset.
  EXPECT_EQ(w.deaf, 0);
}

TEST(WholeRules, NextAppsAndNewServers) {
  rules::Game g = Rules();
  std::vector<AppTarget> others;
  // 14 foreign targets and the game's one make 15, which leaves room for exactly one more under
  // the limit of 16.
  for (int i = 0; i < 14; ++i) others.push_back({Cat("app", i), "x", ""});
  std::vector<AppTarget> cur = {{"cs2", "eu", ""}};
  cur.insert(cur.end(), others.begin(), others.end());
  auto next = nextApps(g, cur, true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 16u);
  // The added region stands right after the kept one and ahead of the other games, though the
  // input ended with those.
  EXPECT_EQ((*next)[1], (AppTarget{"cs2", "us", ""}));
  EXPECT_EQ((*next)[2], (AppTarget{"app0", "x", ""}));
  // Without automatic regions nothing replaces the vanished region, and the other app's target
  // alone does not count as a result.
  EXPECT_EQ(nextApps(g, {{"cs2", "gone", ""}, {"app0", "x", ""}}, false), std::nullopt);
  // A vanished region is dropped while the valid one is kept and moved ahead of the other app.
  EXPECT_EQ(nextApps(g, {{"app0", "x", ""}, {"cs2", "gone", ""}, {"cs2", "us", ""}}, false),
            (std::vector<AppTarget>{{"cs2", "us", ""}, {"app0", "x", ""}}));

  // Names are compared whole, so a program that merely begins like the game's process stays in the
  // list.
  EXPECT_EQ(withoutGame({"CS2.exe", "discord.exe", "cs2_x.exe"}, {"cs2.exe"}),
            (std::vector<std::string>{"discord.exe", "cs2_x.exe"}));
  // Folding must work beyond ASCII: the Cyrillic and Greek names match in another case, while a
  // name that differs in its last letter stays.
  EXPECT_EQ(withoutGame({"ИГРА.exe", "Ώρα.exe", "игры.exe"}, {"игра.EXE", "ώρα.exe"}),
            (std::vector<std::string>{"игры.exe"}));

  apitypes::ConnectResponse before, after;
  before.Apps = {{.Game = "cs2", .Region = "eu", .Exit = "x1"}};
  after.Apps = {{.Game = "cs2", .Region = "eu", .Exit = "x1"},
                {.Game = "cs2", .Region = "us", .Exit = "x2"},
                {.Game = "discord", .Region = "x", .Exit = "x3"}};
  auto city = [](const std::string& id) { return id == "x2" ? std::string("Франкфурт") : id; };
  // The us route has index 1 in the new reply and takes names[1]. The discord route is new as
  // well, but it belongs to another game and gives no event.
  auto ev = grewEvents(before, after, {"Европа — Стокгольм", "США — Вашингтон", "Discord"}, "cs2", city);
  ASSERT_EQ(ev.size(), 1u);
  // The display name holds region and city; only the city after the dash reaches the text.
  EXPECT_EQ(ev[0].text, "Новый сервер игры: Вашингтон");
  EXPECT_EQ(ev[0].note,
            "Маршрут готов: выход Франкфурт. Игроки Velmo нашли его во время матчей, теперь игра идёт туда через Velmo.");
  // Equal replies give no event, and the empty name list is never indexed.
  EXPECT_TRUE(grewEvents(after, after, {}, "cs2", city).empty());
}

// A whole-routed session of cs2 with scripted flows and connection session.
struct Following : ::testing::Test {
  // The clock, the mutex and the two states come before learner and wf, which keep pointers to
  // them. Members are destroyed in reverse order, so those pointers stay valid for as long as
  // their users live.
  FakeClock clock;
  std::mutex mu;
  WholeState ws;
  LearnState ls;
  FlowMap flows;
  std::vector<std::string> programs{"cs2.exe", "discord.exe"};
  AddrPort target;
  std::vector<std::vector<IPAddr>> followed;
  std::vector<std::vector<std::string>> picked;
  std::vector<AppTarget> apps{{"cs2", "eu", ""}};
  std::vector<std::vector<AppTarget>> refreshed;
  std::optional<Error> refreshFails;
  std::map<std::string, std::string> names;
  std::vector<std::string> events;
  std::string ended;
  std::vector<apitypes::LearnRequest> reports;
  std::vector<std::vector<IPAddr>> held;
  // Only the outer calls are scripted: held and reports show what the real learner decided,
  // working on the same ls as wf.
  LiveLearn learner{LearnHost{
      .mu = &mu,
      .state = &ls,
      .clock = &clock,
      .log = {},
      .game = "cs2",
      .procsLocked = [] { return std::vector<std::string>{"cs2.exe"}; },
      .wholeLocked = [] { return true; },
      .running = [](const std::string&) { return true; },
      .watch = {},
      .tunneled = {},
      .setHold = [this](const std::vector<IPAddr>& a) -> Result<bool> {
        held.push_back(a);
        return false;
      },
      .learn = [this](const ContextPtr&, const apitypes::LearnRequest& r) -> Result<apitypes::LearnResponse> {
        reports.push_back(r);
        return apitypes::LearnResponse{};
      },
      .event = [this](const std::string& k, const std::string& t, const std::string&) { events.push_back(k + " " + t); },
      .follow = {},
  }};
  WholeFollow wf{WholeHost{
      .mu = &mu,
      .whole = &ws,
      .learn = &ls,
      .clock = &clock,
      .log = {},
      .game = "cs2",
      .procsLocked = [] { return std::vector<std::string>{"cs2.exe"}; },
      .rulesLocked = [] { return Rules(); },
      .programsLocked = [this] { return programs; },
      .setProgramsLocked = [this](std::vector<std::string> p) { programs = std::move(p); },
      .exitLocked = [] { return std::string("x1"); },
      .exitCityLocked = [] { return std::string("Хельсинки"); },
      .pingTargetLocked = [this] { return target; },
      .setPingTargetLocked = [this](AddrPort t) { target = t; },
      .nameLocked = [this](const std::string& app, const std::string& n) { names[app] = n; },
      .running = [](const std::string&) { return true; },
      .pids = [](const std::vector<std::string>&) { return std::set<std::uint32_t>{42}; },
      .pickedUDP = [this](const std::function<bool(std::uint32_t)>& f) {
        // pids gives just 42, so the filter passed in must accept that process and refuse its
        // neighbour.
        EXPECT_TRUE(f(42));
        EXPECT_FALSE(f(43));
        return flows;
      },
      .follow = [this](const std::vector<IPAddr>& a) -> Result<void> {
        followed.push_back(a);
        return Ok();
      },
      .pick = [this](const std::vector<std::string>& p) {
        picked.push_back(p);
        return true;
      },
      .apps = [this] { return apps; },
      .refreshApps = [this](const Context&, const std::vector<AppTarget>& keep,
                            const std::optional<std::vector<AppTarget>>& list) {
        // takeAlong must name the current targets as the ones to keep. The list itself is
        // dereferenced below because takeAlong passes one every time. The fixture leaves apps as
        // it is, so a test adds the new target by hand.
        EXPECT_EQ(keep, apps);
        refreshed.push_back(*list);
        session::RefreshResult r{{}, apitypes::ConnectResponse{}};
        // The failure is put in New alone, the field that takeAlong examines.
        if (refreshFails) r.New = std::unexpected(*refreshFails);
        return r;
      },
      .gameRules = [](const ContextPtr&, const std::string& id) -> Result<rules::Game> {
        // Any id but discord fails, which gives the tests an app without rules.
        if (id != "discord") return Fail(Errc::NotFound, "no rules");
        rules::Game g;
        g.ID = "discord";
        g.Name = "Discord";
        g.Regions = {{.ID = "voice"}};
        return g;
      },
      .applyRoutes = {},
      .holdServers = [this](MonoTime now) { learner.hold(now); },
      .reportServers = [this](const ContextPtr& ctx, const std::string& process,
                              const std::vector<apitypes::LearnedTarget>& targets) { learner.report(ctx, process, targets); },
      .event = [this](const std::string& k, const std::string& t, const std::string&) { events.push_back(k + " " + t); },
      .endLive = [this](const std::string& r) { ended = r; },
  }};
};

TEST_F(Following, FollowsTheMainServerTakesVoiceAlongAndGoesStraightWhenDeaf) {
  // One server held directly from the start, with its time set to now, so that its renewal can be
  // watched later.
  ls.direct = {{*IPAddr::Parse("155.133.200.1"), clock.Now()}};
  flows = {{AP("162.254.1.1:27015"), {300, 300}}, {AP("162.159.130.1:50000"), {300, 300}}};
  wf.listenWhole(Context::Background());
  // The us region has no probe, so the server's own address is pinged with port 0.
  EXPECT_EQ(target, AP("162.254.1.1:0"));
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0], std::vector<IPAddr>{*IPAddr::Parse("162.254.1.1")});
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0], (std::vector<AppTarget>{{"cs2", "eu", ""}, {"discord", "voice", ""}}));
  EXPECT_EQ(names["discord"], "Discord");
  EXPECT_EQ(events, std::vector<std::string>{"good Discord идёт вместе с игрой"});
  ASSERT_EQ(reports.size(), 1u);  // the voice server is reported
  EXPECT_EQ(held.size(), 1u);

  // The held server is renewed while the game runs.
  clock.Advance(100s);
  // Plays the session after a successful refresh. Without it the next tick would ask for discord
  // again.
  apps.push_back({"discord", "voice", ""});
  flows = {{AP("162.254.1.1:27015"), {500, 300}}, {AP("162.159.130.1:50000"), {600, 600}}};
  wf.listenWhole(Context::Background());
  // 100 seconds have passed, yet the entry is still held, because listenWhole renewed its time
  // before calling the hold.
  EXPECT_EQ(held.back().size(), 1u);
  // The main server sent 500 - 300 = 200 and got 300 - 300 = 0, the first deaf tick.
  EXPECT_EQ(ws.deaf, 1);
  EXPECT_EQ(refreshed.size(), 1u);  // discord is routed already
  flows = {{AP("162.254.1.1:27015"), {700, 300}}, {AP("162.159.130.1:50000"), {900, 900}}};
  // Another 200 packets without an answer make the second deaf tick, so this call ends in
  // goStraight.
  wf.listenWhole(Context::Background());
  EXPECT_TRUE(ls.straight);
  EXPECT_EQ(programs, std::vector<std::string>{"discord.exe"});
  EXPECT_EQ(picked, std::vector<std::vector<std::string>>{{"discord.exe"}});
  // An empty address list is how goStraight stops the following.
  EXPECT_TRUE(followed.back().empty());
  EXPECT_EQ(events.back(), "bad Сервер игры не отвечает через Velmo");
  wf.goStraight(AP("162.254.1.1:27015"));
  // The direct call finds the straight flag set and returns before pick.
  EXPECT_EQ(picked.size(), 1u);
}

TEST_F(Following, TakeAlongLimitsAndFailures) {
  for (int i = 0; i < 14; ++i) apps.push_back({Cat("app", i), "x", ""});
  wf.takeAlong(Context::Background(), {"discord"});
  ASSERT_EQ(refreshed.size(), 1u);
  // 15 targets and discord reach the limit exactly.
  EXPECT_EQ(refreshed[0].size(), 16u);
  apps.push_back({"app14", "x", ""});
  wf.takeAlong(Context::Background(), {"discord"});
  EXPECT_EQ(refreshed.size(), 1u);  // 16 targets already

  // Back to the game's own target, so the cases below fail for their own reasons and not for lack
  // of room.
  apps.resize(1);
  wf.takeAlong(Context::Background(), {"unknown"});
  // No rules means nothing to add, and takeAlong returns before it refreshes.
  EXPECT_EQ(refreshed.size(), 1u);
  refreshFails = apitypes::ToError(apitypes::Error{403, "account_blocked", "blocked"});
  wf.takeAlong(Context::Background(), {"discord"});
  EXPECT_EQ(ended, "account_blocked");
  // The failed refresh returns before the event is sent, and the limit and the unknown app give
  // none either.
  EXPECT_EQ(events.size(), 1u);  // only the first success
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

// Two calls on one host: the first finds nothing newer, the second finds version 8 with a region
// the session lacked.
TEST(RuleGrowth, NewerRulesBecomeTheSessionsAndGiveTheNextTargets) {
  std::mutex mu;
  rules::Game cur = Rules();
  cur.Version = 7;
  // Leaves the session with eu alone, so us can only come from the newer rules.
  cur.Regions.pop_back();
  std::optional<rules::Game> newer;
  std::vector<std::int64_t> asked;
  int cached = 0;
  GrowHost h{.mu = &mu,
             .game = "cs2",
             .autoLocked = [] { return true; },
             .rulesLocked = [&] { return cur; },
             .setRulesLocked = [&](rules::Game g) { cur = std::move(g); },
             .fetch = [&](const Context&, const std::string& id, std::int64_t v) -> Result<std::optional<rules::Game>> {
               EXPECT_EQ(id, "cs2");
               asked.push_back(v);
               return newer;
             },
             .cache = [&](const rules::Game&) { ++cached; },
             .apps = [] { return std::vector<apitypes::AppTarget>{{"cs2", "eu", ""}, {"discord", "voice", ""}}; }};
  // Starts as true to show that grownApps clears it itself when there is nothing new.
  bool grew = true;
  EXPECT_EQ(grownApps(h, Context::Background(), grew), std::nullopt);
  EXPECT_FALSE(grew);
  newer = Rules();
  newer->Version = 8;
  auto next = grownApps(h, Context::Background(), grew);
  EXPECT_TRUE(grew);
  EXPECT_EQ(cur.Version, 8);
  EXPECT_EQ(cached, 1);
  // us is added because autoLocked answers true; discord keeps its place behind the game's
  // targets.
  EXPECT_EQ(next, (std::vector<apitypes::AppTarget>{{"cs2", "eu", ""}, {"cs2", "us", ""}, {"discord", "voice", ""}}));
  // Both calls ask with 7, since the version is read before the fetch and becomes 8 only after it.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{7, 7}));
}

}  // namespace
}  // namespace velmo::desktop
