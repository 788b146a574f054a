/*
 * Tests how game traffic decides which routes are kept, which region is active and what the user
 * is told. The first group calls the free functions directly: addresses are matched to routes,
 * counter differences become packet totals per route, totals pick a region, and two replies are
 * compared for changed exits. The second group drives AdaptiveRouting through the Routing fixture,
 * whose callbacks answer from plain fields and record the calls made on them. A test there sets
 * those fields, calls trackTick, refresh, setActive or applyRoutes, and then reads the records.
 */
#include "desktop/live/watchers/adaptive.h"

#include <gtest/gtest.h>

#include "apitypes/error.h"
#include "base/strings.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

// A prefix that is given must parse, because the result is dereferenced unchecked. Without one
// AllowedIPs is left as constructed, which suits tests that look only at names and exits.
apitypes::AppRoute R(std::string game, std::string region, std::string exit, std::string prefix = "") {
  apitypes::AppRoute r;
  r.Game = game;
  r.Region = region;
  r.Exit = exit;
  if (!prefix.empty()) r.AllowedIPs = {*Prefix::Parse(prefix)};
  return r;
}

TEST(AdaptiveRoutes, PacketTotalsPerRoute) {
  // The /24 of eu lies inside the /8 of all, so the order of the list matters: an address in both
  // belongs to eu because eu comes first.
  const std::vector<apitypes::AppRoute> routes = {R("cs2", "eu", "x", "203.0.113.0/24"),
                                                  R("cs2", "us", "y", "198.51.100.0/24"),
                                                  R("cs2", "all", "z", "203.0.0.0/8")};
  // a lies in both the eu and the all prefix, b only in us, c in none, and d only in the /8.
  const IPAddr a = IPAddr::V4(203, 0, 113, 5), b = IPAddr::V4(198, 51, 100, 1), c = IPAddr::V4(192, 0, 2, 1),
               d = IPAddr::V4(203, 1, 0, 1);
  EXPECT_EQ(routeOf(routes, a), "cs2/eu");  // the first route that holds it
  EXPECT_EQ(routeOf(routes, c), "");
  // The first tick counts everything; a counter that fell counts whole; an
  // address no route covers is not counted.
  auto t = routeTotals({}, {{a, 30}, {d, 5}}, routes);
  EXPECT_EQ(t, (std::map<std::string, std::uint64_t>{{"cs2/eu", 30}, {"cs2/all", 5}}));
  // a fell from 500 to 20, so its counter restarted and gives 20. b did not move and leaves no
  // entry at all, not a zero. c grew by 89 but has no route.
  t = routeTotals({{a, 500}, {b, 100}, {c, 1}}, {{a, 20}, {b, 100}, {c, 90}}, routes);
  EXPECT_EQ(t, (std::map<std::string, std::uint64_t>{{"cs2/eu", 20}}));
}

TEST(AdaptiveRoutes, BusiestRegionBecomesActiveAfterTwoTicks) {
  RouteState s;
  s.game = "cs2";
  const MonoTime t0{};
  // The rows run in order on one RouteState, so each depends on those before it. eu leads once, us
  // takes the lead and starts at 1, eu returns and starts at 1 again, and only its second tick in
  // a row names it.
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
    // The clock moves by the same 2 s that is passed as the window, so 20 packets make exactly the
    // 10 packets/s a candidate needs.
    at += 2s;
    EXPECT_EQ(observeLocked(s, t.totals, 2s, at), t.becomes);
    EXPECT_EQ(s.lead, t.lead);
    EXPECT_EQ(s.leads, t.leads);
  }
  // Presence is checked before operator[] is used, since that would insert a missing key. A route
  // stays in seen after its traffic stops: discord/x keeps the time of the second tick.
  EXPECT_EQ(s.seen.count("cs2/eu"), 1u);
  EXPECT_EQ(s.seen["cs2/eu"], at);
  EXPECT_EQ(s.seen["discord/x"], t0 + 4s);
  EXPECT_EQ(s.seen.count("cs2/us"), 1u);
  // The caller made eu active: staying the busiest clears the lead.
  s.active = "eu";
  EXPECT_EQ(observeLocked(s, {{"cs2/eu", 60}}, 2s, at + 2s), "");
  EXPECT_EQ(s.lead, "");
  EXPECT_EQ(s.leads, 0);
}

TEST(AdaptiveRoutes, KeepsOnlyRoutesSeenWithinNinetySeconds) {
  apitypes::ConnectResponse reply;
  reply.Apps = {R("cs2", "eu", "x"), R("cs2", "us", "y"), R("discord", "x", "z")};
  const MonoTime now = MonoTime{} + 1000s;
  // The two ages sit on either side of the limit: 89 s is still kept, 90 s is already stale.
  // discord/x has no entry, which counts as not seen.
  std::map<std::string, MonoTime> seen{{"cs2/eu", now - 89s}, {"cs2/us", now - 90s}};
  EXPECT_EQ(keepList(reply, seen, now), (std::vector<apitypes::AppTarget>{{"cs2", "eu", ""}}));
  EXPECT_TRUE(anyStale(reply, seen, now));
  // Once each route of the reply has a recent time, nothing is stale. One old or missing entry is
  // enough for the opposite answer.
  seen["cs2/us"] = now;
  seen["discord/x"] = now;
  EXPECT_FALSE(anyStale(reply, seen, now));
}

TEST(AdaptiveRoutes, ChangedExitsOfKeptRoutes) {
  std::map<std::string, std::string> cities{{"msk", "Москва"}, {"ams", "Амстердам"}};
  // An unknown id stands for itself. The count check also keeps operator[] from adding an empty
  // city to the map.
  auto city = [&](const std::string& id) { return cities.count(id) ? cities[id] : id; };
  apitypes::ConnectResponse before, after;
  before.Apps = {R("cs2", "a", "ams"), R("cs2", "b", "ams"), R("discord", "x", "msk")};
  after.Apps = {R("cs2", "a", "msk"), R("cs2", "b", "ams"), R("discord", "x", "ams"), R("cs2", "c", "msk")};
  // The display names run parallel to after.Apps. cs2/b keeps its exit and cs2/c has no earlier
  // route to compare with, so only the first and third entries give a change.
  auto changes = routeChanges(before, after, {"Европа — A", "B", "Discord", "C"}, "cs2", city);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].text, "A: маршрут короче");  // the game's region by its city
  EXPECT_EQ(changes[0].exits, "ams → msk");
  // Only the part before the colon is compared, so the wording of the explanation after it is free
  // to change.
  EXPECT_EQ(changes[0].note.substr(0, changes[0].note.find(':')), "Выход Москва вместо Амстердам");
  EXPECT_EQ(changes[1].text, "Discord: маршрут короче");
  // Without a name the region id stands in.
  EXPECT_EQ(routeChanges(before, after, {}, "cs2", city)[1].text, "x: маршрут короче");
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
  // Region to exit id. The callbacks below name x1 Амстердам and any other id Москва; a region
  // taken out of the map has no exit.
  std::map<std::string, std::string> exitOf{{"eu", "x1"}, {"us", "x2"}};
  // One entry for each rebuildViews call, so its size tells how often the views were rebuilt.
  std::vector<std::vector<std::string>> rebuilt;
  apitypes::ConnectResponse reply;
  // Running counters per address, not packets per tick: a test must raise them from one trackTick
  // to the next to show traffic.
  std::map<IPAddr, std::uint64_t> packets;
  // The keep list of each refreshApps call, recorded before a scripted failure is applied, so a
  // failed refresh counts here too.
  std::vector<std::vector<apitypes::AppTarget>> kept;
  std::optional<Error> refreshFails;
  bool grows = false;
  int forgot = 0, grewCalls = 0;
  std::vector<std::string> events;
  std::string ended;
  // Declared last and so destroyed first: it holds pointers to mu, st and clock, and its callbacks
  // use the other fields.
  std::unique_ptr<AdaptiveRouting> ar;

  // The callbacks capture the fixture and read its fields when called, so a test may change reply,
  // packets or adaptive after this has run.
  void SetUp() override {
    st.game = "cs2";
    reply.Apps = {R("cs2", "eu", "x1", "155.133.0.0/16"), R("cs2", "us", "x2", "162.254.0.0/16")};
    ar = std::make_unique<AdaptiveRouting>(RouteHost{
        .mu = &mu,
        .state = &st,
        .clock = &clock,
        .log = {},
        .setPingTargetLocked = [this](AddrPort t) { targets.push_back(t); },
        .serverLocked = [](const std::string& region) -> std::optional<RegionRef> {
          if (region == "eu") return RegionRef{"Европа — Франкфурт", AddrPort(IPAddr::V4(155, 133, 1, 1), 0)};
          if (region == "us") return RegionRef{"США — Вашингтон", {}};
          return std::nullopt;
        },
        .exitOfLocked = [this](const std::string& region) -> std::optional<std::pair<std::string, std::string>> {
          auto it = exitOf.find(region);
          if (it == exitOf.end()) return std::nullopt;
          return std::pair{it->second, it->second == "x1" ? std::string("Амстердам") : std::string("Москва")};
        },
        .rebuildViews = [this](const std::vector<apitypes::AppRoute>& routes) {
          std::vector<std::string> names;
          for (const auto& r : routes) names.push_back(r.Region == "eu" ? "Европа — Франкфурт" : "США — Вашингтон");
          rebuilt.push_back(names);
          return names;
        },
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
              // Both sides carry the same reply, so a successful refresh brings no changed exit
              // and adds no event. A scripted failure replaces only New.
              session::RefreshResult r{reply, reply};
              if (refreshFails) r.New = std::unexpected(*refreshFails);
              return r;
            },
        .grownApps =
            [this](const ContextPtr&, bool& grew) -> std::optional<std::vector<apitypes::AppTarget>> {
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
  // The counter goes on from 40 to 80, which is another 40 packets in 2 s and the second tick in a
  // row led by eu.
  packets = {{IPAddr::V4(155, 133, 1, 1), 80}};
  ar->trackTick(Context::Background(), clock.Now() + 4s);
  EXPECT_EQ(st.active, "eu");
  EXPECT_EQ(targets, std::vector<AddrPort>{AddrPort(IPAddr::V4(155, 133, 1, 1), 0)});
  ASSERT_EQ(events.size(), 1u);
  // The entry city is the one routeEdgeCity gives (Таллин), not the one of edgeCityLocked (Рига),
  // and the server is named by the part of its display name after the dash.
  EXPECT_EQ(events[0],
            "info|Игра на сервере: Франкфурт|Маршрут: вход Таллин → выход Амстердам. Остальные серверы игры тоже "
            "готовы: если игра перенесёт матч, ускорение не прервётся.");
  // It moves to us; the counter started again (500 -> 20 counts 20).
  packets = {{IPAddr::V4(155, 133, 1, 1), 80}, {IPAddr::V4(162, 254, 1, 1), 500}};
  ar->trackTick(Context::Background(), clock.Now() + 6s);
  // 20 packets in 2 s is just the 10 packets/s needed. eu stands still at 80 and adds nothing, so
  // us leads for the second time.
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
  // adaptive is still false, so the third event can come only from this lock, which names eu as
  // the way to us.
  st.lock = TransitLock{"us", "eu", "Франкфурт", 40, 60, true, false};
  ar->setActive("eu");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2],
            "good|Игра пошла коротким путём: через Франкфурт|Матч на прежнем сервере, а пакеты идут через "
            "ретрансляторы Valve в Франкфурте и дальше по сети Valve. Выход Амстердам.");
}

TEST_F(Routing, RefreshAsksOnlyWhenARouteIsStaleOrTheRulesGrew) {
  const MonoTime now = clock.Now();
  // Both routes were seen just now and the rules did not grow, so neither reason to ask the
  // service holds.
  st.seen = {{"cs2/eu", now}, {"cs2/us", now}};
  ar->refresh(Context::Background());
  EXPECT_TRUE(kept.empty());
  grows = true;
  ar->refresh(Context::Background());
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(grewCalls, 1);
  grows = false;
  clock.Advance(90s);
  // eu was last seen exactly 90 s ago and drops out of the keep list, while us is renewed and
  // stays.
  st.seen["cs2/us"] = clock.Now();
  reply.Apps[1].Exit = "x1";  // the service found a shorter way for us
  ar->refresh(Context::Background());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], (std::vector<apitypes::AppTarget>{{"cs2", "us", ""}}));
  EXPECT_EQ(rebuilt.size(), 2u);

  grows = true;
  // A refresh that fails for want of the service forgets the rules version once, and the session
  // goes on.
  refreshFails = Fail(Errc::Unavailable, "down").error();
  ar->refresh(Context::Background());
  EXPECT_EQ(forgot, 1);
  // This error ends the session instead, and it is the error's code, not its text, that reaches
  // endLive.
  refreshFails = apitypes::ToError(apitypes::Error{403, "account_blocked", "x"});
  ar->refresh(Context::Background());
  EXPECT_EQ(ended, "account_blocked");
}

TEST_F(Routing, ChangedExitGivesOneEvent) {
  apitypes::ConnectResponse after = reply;
  // Only the eu route differs between the two replies, so us must stay silent while the views are
  // rebuilt once.
  after.Apps[0].Exit = "x2";
  ar->applyRoutes(reply, after);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "good|Франкфурт: маршрут короче|Выход Москва вместо Амстердам: так быстрее. Соединения, которые уже идут, "
            "остаются на прежнем пути.");
  EXPECT_EQ(rebuilt.size(), 1u);
}

}  // namespace
}  // namespace velmo::desktop
