/*
 * Checks the transit lock in two layers. The pure functions makeLock, lockAction and lockApps are
 * run on tables of inputs and expected results; stepLock is run against LockFixture, whose host
 * functions record each call and answer refreshes from memory. Time is passed in as a value, so
 * the limits of 4 and 20 seconds are tested to the nanosecond without waiting.
 */
#include "desktop/live/watchers/transit_lock.h"

#include <gtest/gtest.h>

#include "apitypes/error.h"
#include "base/strings.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using apitypes::AppTarget;

// A lock on eu by way of us, forecast at 40 ms against 60 on its own route, not failed; only open
// varies.
RouteState Locked(bool open) {
  RouteState s;
  s.game = "cs2";
  s.lock = TransitLock{"eu", "us", "Амстердам", 40, 60, open, false};
  return s;
}

// Both limits are inclusive on the quiet side of doing nothing new: exactly 4 s still opens and
// exactly 20 s doesn't close yet, while one nanosecond more reverses each answer.
TEST(TransitLock, OpensAndClosesAtItsBoundaries) {
  // Far enough from zero that times such as now - 60s stay positive.
  const MonoTime now = MonoTime{} + 1000s;
  struct Case {
    const char* what;
    bool open;
    std::string active;
    std::map<std::string, MonoTime> seen;
    std::string action;
  } cases[] = {
      {"seen at this very tick", false, "eu", {{"cs2/eu", now}}, "open"},
      {"seen exactly 4 s ago", false, "eu", {{"cs2/eu", now - 4s}}, "open"},
      {"seen 4 s and a nanosecond ago", false, "eu", {{"cs2/eu", now - 4s - 1ns}}, ""},
      {"another region is active", false, "us", {{"cs2/eu", now}}, ""},
      {"never seen", false, "eu", {}, ""},
      {"quiet exactly 20 s", true, "eu", {{"cs2/eu", now - 20s}}, ""},
      {"quiet 20 s and a nanosecond", true, "eu", {{"cs2/eu", now - 20s - 1ns}}, "close"},
      {"the game moved to the via route", true, "us", {{"cs2/eu", now - 60s}, {"cs2/us", now - 2s}}, ""},
      {"only another game is busy", true, "eu", {{"cs2/eu", now - 30s}, {"cs2x/eu", now}}, "close"},
      {"open with nothing seen", true, "eu", {}, "close"},
  };
  // In the case of the via route the latest sighting counts: cs2/eu is 60 s old, but cs2/us is 2 s
  // old, so the lock stays open.
  for (const auto& c : cases) {
    RouteState s = Locked(c.open);
    s.active = c.active;
    s.seen = c.seen;
    EXPECT_EQ(lockAction(s, now), c.action) << c.what;
  }
  // Region and sighting would allow an opening here, so the failed flag alone stops it; after that
  // the lock is removed altogether.
  RouteState failed = Locked(false);
  failed.active = "eu";
  failed.seen = {{"cs2/eu", now}};
  failed.lock->failed = true;
  EXPECT_EQ(lockAction(failed, now), "");
  failed.lock.reset();
  EXPECT_EQ(lockAction(failed, now), "");
}

// c is the target added or removed. It goes behind the leading run of cs2 targets, so {x, a} gives
// {c, x, a}: that run is empty, and the a behind x doesn't count.
TEST(TransitLock, TargetList) {
  const AppTarget a{"cs2", "a", ""}, b{"cs2", "b", ""}, c{"cs2", "c", ""}, x{"discord", "x", ""};
  struct Case {
    std::vector<AppTarget> in;
    bool add;
    std::vector<AppTarget> out;
  } cases[] = {
      {{a, b, x}, true, {a, b, c, x}},
      {{a, c, x}, true, {a, c, x}},
      {{a, c, x}, false, {a, x}},
      {{x}, true, {c, x}},
      {{a, b}, true, {a, b, c}},
      {{x, a}, true, {c, x, a}},
  };
  for (const auto& k : cases) EXPECT_EQ(lockApps(k.in, "cs2", "c", k.add), k.out);
}

TEST(TransitLock, MadeOnlyForABlockingStartWithATransit) {
  EstimateView f;
  RegionEstimateView eu;
  eu.ID = "eu";
  eu.Ping = 41;
  eu.Transit = TransitView{"us", "Нью-Йорк", 30, 60};
  RegionEstimateView us;
  us.ID = "us";
  us.Ping = 20;
  us.Transit = TransitView{"eu", "Берлин", 30, 0};
  f.Regions = {eu, us};
  // The forecast of 41 is the region's Ping, not the 30 inside its transit; the 60 is the
  // transit's OwnMs.
  EXPECT_EQ(makeLock(f, "eu", true), (TransitLock{"eu", "us", "Нью-Йорк", 41, 60, false, false}));
  EXPECT_EQ(makeLock(f, "eu", false), std::nullopt);
  EXPECT_EQ(makeLock(f, "us", true), std::nullopt);  // no own route to compare with
  EXPECT_EQ(makeLock(f, "xx", true), std::nullopt);
  // The first entry of the region that names another region counts: one
  // without a transit, or through itself, is passed over.
  RegionEstimateView plain;
  plain.ID = "eu";
  RegionEstimateView self = eu;
  self.Transit->Region = "eu";
  // Passed over in turn: plain has no transit, self names its own region and us has another id, so
  // the last entry makes the lock.
  f.Regions = {plain, self, us, eu};
  EXPECT_EQ(makeLock(f, "eu", true), (TransitLock{"eu", "us", "Нью-Йорк", 41, 60, false, false}));
  f.Regions = {self};
  EXPECT_EQ(makeLock(f, "eu", true), std::nullopt);
}

// A session whose connection session answers as the test says.
struct LockFixture : ::testing::Test {
  std::mutex mu;
  RouteState st = Locked(false);
  apitypes::ConnectResponse reply;
  // What the session asks for at present. The fixture doesn't update it after a refresh, so a test
  // must do so itself.
  std::vector<AppTarget> apps{{"cs2", "eu", ""}, {"discord", "x", ""}};
  // While set, each refresh is answered with this error.
  std::optional<Error> fail;
  // One entry for each refresh, so its size also counts the attempts.
  std::vector<std::vector<AppTarget>> asked;
  std::vector<std::vector<AppTarget>> kept;
  std::vector<std::string> events;
  std::vector<AddrPort> targets;
  std::vector<apitypes::AppRoute> servers;
  std::string ended;
  int applied = 0;
  LockHost h;
  MonoTime now = MonoTime{} + 1000s;

  void SetUp() override {
    reply.Apps = {{.Game = "cs2", .Region = "eu"}, {.Game = "discord", .Region = "x"}};
    st.active = "eu";
    st.seen = {{"cs2/eu", now}, {"discord/x", now - 100s}};
    h = LockHost{
        .mu = &mu,
        .state = &st,
        .log = {},
        .rulesLocked =
            [] {
              rules::Game g;
              g.ID = "cs2";
              g.Regions = {{.ID = "eu", .Name = "Европа — Франкфурт", .Probes = {{"192.0.2.7", "icmp"}}},
                           {.ID = "us", .Name = "США — Нью-Йорк"}};
              return g;
            },
        .pingTargetLocked = [this](AddrPort t) { targets.push_back(t); },
        .setServersLocked = [this](const std::vector<apitypes::AppRoute>& r) { servers = r; },
        .response = [this] { return reply; },
        .apps = [this] { return apps; },
        .refreshApps =
            [this](const Context& ctx, const std::vector<AppTarget>& keep,
                   const std::optional<std::vector<AppTarget>>& list) {
              EXPECT_TRUE(ctx.Deadline().has_value());
              // The refresh must run with mu free, as LockHost demands of functions without Locked
              // in their name.
              EXPECT_TRUE(mu.try_lock());
              mu.unlock();
              kept.push_back(keep);
              asked.push_back(list.value_or(std::vector<AppTarget>{}));
              session::RefreshResult r{reply, reply};
              if (fail) {
                r.New = std::unexpected(*fail);
              } else {
                // The new reply grants exactly the targets asked for, so the servers recorded
                // later mirror the list that stepLock sent.
                r.New->Apps.clear();
                for (const auto& a : *list) r.New->Apps.push_back({.Game = a.Game, .Region = a.Region});
              }
              return r;
            },
        .applyRoutes = [this](const apitypes::ConnectResponse&, const apitypes::ConnectResponse&) { ++applied; },
        .event = [this](const std::string& kind, const std::string& text,
                        const std::string& note) { events.push_back(Cat(kind, "|", text, "|", note)); },
        .endLive = [this](const std::string& reason) { ended = reason; },
    };
  }
};

// Follows one match from opening to closing, including the texts shown to the user.
TEST_F(LockFixture, OpensThenClosesAfterTheMatch) {
  stepLock(h, Context::Background(), now);
  ASSERT_EQ(asked.size(), 1u);
  // The us route stands right behind the game's own target and before discord.
  EXPECT_EQ(asked[0], (std::vector<AppTarget>{{"cs2", "eu", ""}, {"cs2", "us", ""}, {"discord", "x", ""}}));
  EXPECT_EQ(kept[0], (std::vector<AppTarget>{{"cs2", "eu", ""}}));  // discord was quiet for 100 s
  EXPECT_TRUE(st.lock->open);
  // The servers come from the new reply, with three routes, not from the old one with two.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[1].Region, "us");
  EXPECT_EQ(applied, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "good|Матч найден: открыли путь короче через Амстердам|До серверов в Франкфурте через ретрансляторы "
            "Valve в Амстердаме и сеть Valve — около 40 мс вместо 60. Игра перейдёт на этот путь сама, матч не "
            "прервётся. После матча снова закроем: следующий матч будет здесь же.");

  // The game plays through us for a while, then goes quiet.
  st.active = "us";
  // The last sighting is at 10 s. At 30 s the game has been quiet for exactly 20 s and nothing is
  // sent; at 31 s it is 21 s and the lock closes.
  st.seen["cs2/us"] = now + 10s;
  stepLock(h, Context::Background(), now + 30s);
  EXPECT_EQ(asked.size(), 1u);
  // Takes over the opened list as the session would, so that closing has a us target to remove.
  apps = asked[0];
  stepLock(h, Context::Background(), now + 31s);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], (std::vector<AppTarget>{{"cs2", "eu", ""}, {"discord", "x", ""}}));
  EXPECT_FALSE(st.lock->open);
  // The game was last on us; closing moves the active region back to the chosen one.
  EXPECT_EQ(st.active, "eu");
  // The ping returns to the probe of eu; an icmp probe has no port, hence 0.
  EXPECT_EQ(targets, std::vector<AddrPort>{AddrPort(IPAddr::V4(192, 0, 2, 7), 0)});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            "info|Матч закончился: снова только Франкфурт|Ретрансляторы в Амстердаме снова закрыты: следующий матч "
            "игра найдёт только здесь.");
}

// After the failure the service answers again and the region is seen afresh at 60 s, so only the
// failed flag can hold back a second attempt.
TEST_F(LockFixture, AFailedOpeningIsNeverTriedAgain) {
  fail = Fail(Errc::Unavailable, "no service").error();
  stepLock(h, Context::Background(), now);
  EXPECT_TRUE(st.lock->failed);
  EXPECT_FALSE(st.lock->open);
  fail.reset();
  st.seen["cs2/eu"] = now + 60s;
  stepLock(h, Context::Background(), now + 60s);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(events.empty());
}

TEST_F(LockFixture, AFailedClosingIsRepeatedAndABlockedAccountEndsTheSession) {
  st.lock->open = true;
  // 21 s of quiet is past the limit of 20, so each step below tries to close.
  st.seen = {{"cs2/eu", now - 21s}};
  fail = Fail(Errc::Unavailable, "no service").error();
  stepLock(h, Context::Background(), now);
  EXPECT_TRUE(st.lock->open);
  EXPECT_FALSE(st.lock->failed);
  stepLock(h, Context::Background(), now + 2s);
  // The lock stayed open after the first failure, so the step 2 s later asked again.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(ended.empty());
  // The same failing close, but with this code stepLock ends the session instead of leaving the
  // lock for another try.
  fail = apitypes::ToError(apitypes::Error{403, "account_blocked", "blocked"});
  stepLock(h, Context::Background(), now + 4s);
  EXPECT_EQ(ended, "account_blocked");
  // Neither the failed closings nor the blocked account tell the user that the match is over.
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace velmo::desktop
