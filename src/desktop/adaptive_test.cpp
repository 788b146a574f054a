/*
 * Checks the routing decisions in two layers: first the free functions on handwritten routes and
 * totals, then AdaptiveRouting through a RouteHost whose callbacks read and write the Routing
 * fixture's fields. A fixture test scripts the host by changing fields such as packets, reply or
 * grows, calls the routing object, and looks at what it left in fields such as events, targets and
 * views. Times are given points or come from a FakeClock, so ages of ninety seconds need no real
 * waiting.
 */
#include "desktop/adaptive.h"

#include <gtest/gtest.h>

#include "apitypes/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

// Without a prefix the route has no AllowedIPs and so covers no address. A given prefix must be
// valid, since the parse result is dereferenced at once.
apitypes::AppRoute R(std::string game, std::string region, std::string exit, std::string prefix = "") {
  apitypes::AppRoute r;
  r.Game = game;
  r.Region = region;
  r.Exit = exit;
  if (!prefix.empty()) r.AllowedIPs = {*Prefix::Parse(prefix)};
  return r;
}

TEST(AdaptiveRoutes, PacketTotalsPerRoute) {
  const std::vector<apitypes::AppRoute> routes = {R("cs2", "eu", "x", "203.0.113.0/24"),
                                                  R("cs2", "us", "y", "198.51.100.0/24"),
                                                  R("cs2", "all", "z", "203.0.0.0/8")};
  const IPAddr a = IPAddr::V4(203, 0, 113, 5), b = IPAddr::V4(198, 51, 100, 1), c = IPAddr::V4(192, 0, 2, 1),
               d = IPAddr::V4(203, 1, 0, 1);
  EXPECT_EQ(routeOf(routes, a), "cs2/eu");  // the first route that holds it
  EXPECT_EQ(routeOf(routes, c), "");
  // The first tick counts everything; a counter that fell counts whole; an
  // address no route covers is not counted.
  auto t = routeTotals({}, {{a, 30}, {d, 5}}, routes);
  EXPECT_EQ(t, (std::map<std::string, std::uint64_t>{{"cs2/eu", 30}, {"cs2/all", 5}}));
  // Address a fell from 500 to 20 and counts 20, b did not move, and c grew by 89 but no route
  // holds it, so eu is the sole entry.
  t = routeTotals({{a, 500}, {b, 100}, {c, 1}}, {{a, 20}, {b, 100}, {c, 90}}, routes);
  EXPECT_EQ(t, (std::map<std::string, std::uint64_t>{{"cs2/eu", 20}}));
}

TEST(AdaptiveRoutes, BusiestRegionBecomesActiveAfterTwoTicks) {
  RouteState s;
  s.game = "cs2";
  const MonoTime t0{};
  // Each row is one call and the state expected after it. The lead carries over from row to row,
  // so the rows only make sense in this order.
  struct Tick {
    std::map<std::string, std::uint64_t> totals;  // packets over 2 s
    std::string becomes;
    std::string lead;
    int leads;
  } ticks[] = {
      {{{"cs2/eu", 19}}, "", "", 0},                       // 9.5 packets/s: not a candidate
      {{{"cs2/eu", 20}, {"discord/x", 900}}, "", "eu", 1},  // 10/s; another game never leads
      {{{"cs2/us", 40}, {"cs2/eu", 20}}, "", "us", 1},      // the busiest changed
      {{{"cs2/eu", 60}}, "", "eu", 1},
      {{{"cs2/eu", 60}}, "eu", "eu", 2},
  };
  MonoTime at = t0;
  for (const auto& t : ticks) {
    at += 2s;
    EXPECT_EQ(observeLocked(s, t.totals, 2s, at), t.becomes);
    EXPECT_EQ(s.lead, t.lead);
    EXPECT_EQ(s.leads, t.leads);
  }
  EXPECT_EQ(s.seen.count("cs2/eu"), 1u);
  EXPECT_EQ(s.seen["cs2/eu"], at);
  // discord/x was last seen on the second tick, at 4 s: a route of another game gets its time even
  // though it cannot lead.
  EXPECT_EQ(s.seen["discord/x"], t0 + 4s);
  EXPECT_EQ(s.seen.count("cs2/us"), 1u);
  // The caller made eu active: staying the busiest clears the lead.
  s.active = "eu";
  // eu is still the busiest at 30 packets/s, but it is now the active region, so nothing is
  // returned and the count of 2 drops to 0.
  EXPECT_EQ(observeLocked(s, {{"cs2/eu", 60}}, 2s, at + 2s), "");
  EXPECT_EQ(s.lead, "");
  EXPECT_EQ(s.leads, 0);
}

TEST(AdaptiveRoutes, KeepsOnlyRoutesSeenWithinNinetySeconds) {
  apitypes::ConnectResponse reply;
  reply.Apps = {R("cs2", "eu", "x"), R("cs2", "us", "y"), R("discord", "x", "z")};
  const MonoTime now = MonoTime{} + 1000s;
  // An age of 89 s is still fresh and 90 s is already stale, which pins the limit from both sides.
  // discord/x has no entry at all and must be left out as well.
  std::map<std::string, MonoTime> seen{{"cs2/eu", now - 89s}, {"cs2/us", now - 90s}};
  EXPECT_EQ(keepList(reply, seen, now), (std::vector<apitypes::AppTarget>{{"cs2", "eu", ""}}));
  EXPECT_TRUE(anyStale(reply, seen, now));
  seen["cs2/us"] = now;
  seen["discord/x"] = now;
  EXPECT_FALSE(anyStale(reply, seen, now));
}

TEST(AdaptiveRoutes, ViewsNoteAndChangedExits) {
  rules::Game g;
  g.ID = "cs2";
  // The names come in three shapes to exercise regionCity: the part after the dash gives A, the
  // part before the comma gives B, and the plain C stays as it is.
  g.Regions = {{.ID = "a", .Name = "Европа — A"}, {.ID = "b", .Name = "B, Страна"}, {.ID = "c", .Name = "C"}};
  std::map<std::string, std::string> cities{{"msk", "Москва"}, {"ams", "Амстердам"}};
  auto city = [&](const std::string& id) { return cities.count(id) ? cities[id] : id; };
  // The last two routes cover the fallbacks for names: tg has no entry in the names map, and zz is
  // a region the rules do not list, so both show their region id.
  std::vector<apitypes::AppRoute> routes = {R("cs2", "a", "msk"), R("cs2", "b", "ams"), R("cs2", "c", "msk"),
                                            R("discord", "x", "ams"), R("tg", "y", "ams"), R("cs2", "zz", "ams")};
  auto views = appViews(routes, g, {{"discord", "Discord"}}, city);
  ASSERT_EQ(views.size(), routes.size());
  EXPECT_EQ(views[0], (AppRouteView{"cs2", "a", "Европа — A", "msk", "Москва"}));
  EXPECT_EQ(views[3].RegionName, "Discord");
  EXPECT_EQ(views[4].RegionName, "y");
  EXPECT_EQ(views[5].RegionName, "zz");
  // Removes the view of cs2/zz, which belongs to the game and would otherwise add zz to the
  // Амстердам group in the note.
  views.pop_back();
  // A and C share one group although B stands between them in the list.
  EXPECT_EQ(adaptiveNote(views, "cs2"), "через Москву: A, C · через Амстердам: B");
  EXPECT_EQ(adaptiveNote(views, "none"), "");
  EXPECT_EQ(ToJSON(views[0]),
            R"({"game":"cs2","region":"a","region_name":"Европа — A","exit":"msk","exit_city":"Москва"})");

  apitypes::ConnectResponse before, after;
  before.Apps = {R("cs2", "a", "ams"), R("cs2", "b", "ams"), R("discord", "x", "msk")};
  // Covers the four cases: a and discord/x change their exit, b keeps its own, and c has no
  // earlier route to compare with. Only the first two count as changes.
  after.Apps = {R("cs2", "a", "msk"), R("cs2", "b", "ams"), R("discord", "x", "ams"), R("cs2", "c", "msk")};
  auto changes = routeChanges(before, after, appViews(after.Apps, g, {{"discord", "Discord"}}, city), "cs2", city);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].text, "A: маршрут короче");
  EXPECT_EQ(changes[0].exits, "ams → msk");
  EXPECT_EQ(changes[0].note.substr(0, changes[0].note.find(':')), "Выход Москва вместо Амстердам");
  EXPECT_EQ(changes[1].text, "Discord: маршрут короче");
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

// A session of cs2 routing eu and us, with a scripted connection session.
struct Routing : ::testing::Test {
  FakeClock clock;
  std::mutex mu;
  RouteState st;
  bool adaptive = true;
  std::vector<AddrPort> targets;
  std::vector<AppRouteView> views{{"cs2", "eu", "Европа — Франкфурт", "x1", "Амстердам"},
                                  {"cs2", "us", "США — Вашингтон", "x2", "Москва"}};
  apitypes::ConnectResponse reply;
  std::map<IPAddr, std::uint64_t> packets;
  // Holds the keep list of each refreshApps call, so its size also tells how many requests were
  // made.
  std::vector<std::vector<apitypes::AppTarget>> kept;
  std::optional<Error> refreshFails;
  bool grows = false;
  int forgot = 0, grewCalls = 0;
  std::vector<std::string> events;
  std::string ended;
  // Declared last so that it is destroyed first: its host holds pointers to mu, st and clock, and
  // callbacks that capture the fixture.
  std::unique_ptr<AdaptiveRouting> ar;

  void SetUp() override {
    st.game = "cs2";
    st.servers = {{"eu", "Европа — Франкфурт", {}, IPAddr::V4(155, 133, 1, 1)}, {"us", "США — Вашингтон", {}, {}}};
    reply.Apps = {R("cs2", "eu", "x1", "155.133.0.0/16"), R("cs2", "us", "x2", "162.254.0.0/16")};
    ar = std::make_unique<AdaptiveRouting>(RouteHost{
        .mu = &mu,
        .state = &st,
        .clock = &clock,
        .log = {},
        .rulesLocked =
            [] {
              rules::Game g;
              g.ID = "cs2";
              g.Regions = {{.ID = "eu", .Name = "Европа — Франкфурт"}, {.ID = "us", .Name = "США — Вашингтон"}};
              return g;
            },
        .namesLocked = [] { return std::map<std::string, std::string>{}; },
        .setPingTargetLocked = [this](AddrPort t) { targets.push_back(t); },
        .viewsLocked = [this] { return views; },
        .setViewsLocked = [this](std::vector<AppRouteView> v) { views = std::move(v); },
        .edgeCityLocked = [] { return std::string("Рига"); },
        .adaptiveLocked = [this] { return adaptive; },
        .routeEdgeCity = [] { return std::optional<std::string>("Таллин"); },
        .city = [](const std::string& id) { return id == "x1" ? std::string("Амстердам") : std::string("Москва"); },
        .response = [this] { return reply; },
        .packets = [this] { return packets; },
        .refreshApps =
            [this](const Context&, const std::vector<apitypes::AppTarget>& keep,
                   const std::optional<std::vector<apitypes::AppTarget>>&) {
              kept.push_back(keep);
              // Both halves are the same reply, so a refresh in these tests shows no change of
              // exit between old and new; views still take on the exits of the current reply. A
              // scripted failure replaces only New.
              session::RefreshResult r{reply, reply};
              if (refreshFails) r.New = std::unexpected(*refreshFails);
              return r;
            },
        .grownApps =
            [this](const ContextPtr&, bool& grew) -> std::optional<std::vector<apitypes::AppTarget>> {
              // Only the flag is scripted; no list of targets is handed over, even when grew is
              // true.
              grew = grows;
              return std::nullopt;
            },
        .grew = [this](const apitypes::ConnectResponse&, const apitypes::ConnectResponse&) { ++grewCalls; },
        .forgetRulesVersionLocked = [this] { ++forgot; },
        .stepLock = {},
        .listen = {},
        .logMinutes = {},
        .event = [this](const std::string& k, const std::string& t,
                        const std::string& n) { events.push_back(Cat(k, "|", t, "|", n)); },
        .endLive = [this](const std::string& r) { ended = r; },
    });
  }
};

TEST_F(Routing, TheGameFollowedToItsRegionWithItsEvents) {
  // The game plays in eu: two ticks of 20 packets/s make it active.
  packets = {{IPAddr::V4(155, 133, 1, 1), 40}};
  ar->trackTick(Context::Background(), clock.Now() + 2s);
  // The map holds running counters, not packets per tick, so going from 40 to 80 means another 40
  // packets in 2 s.
  packets = {{IPAddr::V4(155, 133, 1, 1), 80}};
  ar->trackTick(Context::Background(), clock.Now() + 4s);
  EXPECT_EQ(st.active, "eu");
  EXPECT_EQ(targets, std::vector<AddrPort>{AddrPort(IPAddr::V4(155, 133, 1, 1), 0)});
  ASSERT_EQ(events.size(), 1u);
  // The entry city is Таллин, from routeEdgeCity, although edgeCityLocked offers Рига.
  EXPECT_EQ(events[0],
            "info|Игра на сервере: Франкфурт|Маршрут: вход Таллин → выход Амстердам. Остальные серверы игры тоже "
            "готовы: если игра перенесёт матч, ускорение не прервётся.");
  // It moves to us; the counter started again (500 -> 20 counts 20).
  packets = {{IPAddr::V4(155, 133, 1, 1), 80}, {IPAddr::V4(162, 254, 1, 1), 500}};
  // The counter of eu stays at 80 and adds nothing, so us leads alone on this tick and the next.
  ar->trackTick(Context::Background(), clock.Now() + 6s);
  packets = {{IPAddr::V4(155, 133, 1, 1), 80}, {IPAddr::V4(162, 254, 1, 1), 20}};
  ar->trackTick(Context::Background(), clock.Now() + 8s);
  EXPECT_EQ(st.active, "us");
  EXPECT_EQ(targets.size(), 1u);  // us has no main target: the ping stays
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            "good|Игра перешла на сервер: Вашингтон|Маршрут к нему был готов заранее: вход Таллин → выход Москва. "
            "Ускорение не прерывалось.");

  // Not adaptive: the region still follows, without an event; an open lock
  // through the region tells its own story.
  adaptive = false;
  ar->setActive("eu");
  EXPECT_EQ(events.size(), 2u);
  st.lock = TransitLock{"us", "eu", "Франкфурт", 40, 60, true, false};
  // The event comes although adaptive is still off and the call before this one already asked for
  // eu.
  ar->setActive("eu");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2],
            "good|Игра пошла коротким путём: через Франкфурт|Матч на прежнем сервере, а пакеты идут через "
            "ретрансляторы Valve в Франкфурте и дальше по сети Valve. Выход Амстердам.");
}

TEST_F(Routing, RefreshAsksOnlyWhenARouteIsStaleOrTheRulesGrew) {
  const MonoTime now = clock.Now();
  // Both routes were seen just now and grows is false, so neither reason for a request holds.
  st.seen = {{"cs2/eu", now}, {"cs2/us", now}};
  ar->refresh(Context::Background());
  EXPECT_TRUE(kept.empty());
  // Nothing is stale yet, so this request comes from the growth alone.
  grows = true;
  ar->refresh(Context::Background());
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(grewCalls, 1);
  grows = false;
  // After this step eu is exactly 90 s old and thus stale, while us is marked as seen again. One
  // stale route is enough for a request, and its keep list names only us.
  clock.Advance(90s);
  st.seen["cs2/us"] = clock.Now();
  reply.Apps[1].Exit = "x1";  // the service found a shorter way for us
  ar->refresh(Context::Background());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], (std::vector<apitypes::AppTarget>{{"cs2", "us", ""}}));
  EXPECT_EQ(views[1].ExitCity, "Амстердам");

  grows = true;
  // The two failures must be handled differently: an unavailable service makes the rules version
  // be forgotten, while the account_blocked answer has to reach endLive with its code as the
  // reason.
  refreshFails = Fail(Errc::Unavailable, "down").error();
  ar->refresh(Context::Background());
  EXPECT_EQ(forgot, 1);
  refreshFails = apitypes::ToError(apitypes::Error{403, "account_blocked", "x"});
  ar->refresh(Context::Background());
  EXPECT_EQ(ended, "account_blocked");
}

TEST_F(Routing, ChangedExitGivesOneEvent) {
  apitypes::ConnectResponse after = reply;
  // Only the exit of eu differs between the two replies, so the unchanged us route must stay
  // silent.
  after.Apps[0].Exit = "x2";
  ar->applyRoutes(reply, after);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "good|Франкфурт: маршрут короче|Выход Москва вместо Амстердам: так быстрее. Соединения, которые уже идут, "
            "остаются на прежнем пути.");
  EXPECT_EQ(views[0].Exit, "x2");
}

}  // namespace
}  // namespace velmo::desktop
