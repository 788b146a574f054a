/*
 * Checks live learning first through its free functions, with handmade flows, times and networks,
 * then through a LiveLearn whose host is scripted by a fixture. The fixture's lambdas read its
 * fields when they are called, so a test changes trace, whole, gameRuns or answer between ticks
 * and then looks at what was collected in held, reports, events and followed. Times are passed in
 * or come from a fake clock, so the limits of 90 s and 600 s need no real waiting.
 */
#include "desktop/live/watchers/live_learning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using apitypes::LearnedTarget;

// The parse result is dereferenced without a check, so this helper and the two after it take only
// valid literals; an IPv6 address with a port needs its brackets.
learn::Found F(std::string addr, std::string proto, std::int64_t packets) {
  learn::Found f;
  f.Addr = *AddrPort::Parse(addr);
  f.Proto = proto;
  f.Packets = packets;
  return f;
}
IPAddr A(const char* s) { return *IPAddr::Parse(s); }
LearnedTarget Tg(const char* s) { return {*AddrPort::Parse(s), "udp"}; }

TEST(LiveLearning, WhichFlowsGoOutsideTheTunnel) {
  const std::vector<learn::Found> found = {
      F("155.133.1.1:27015", "udp", 30),
      F("155.133.1.2:27015", "udp", 29),          // too few packets
      F("155.133.1.3:443", "udp", 100),           // web
      F("155.133.1.4:27015", "tcp", 100),         // not udp
      F("[2001:db8::1]:27015", "udp", 100),       // not IPv4
      F("192.168.1.5:27015", "udp", 100),         // private
      F("155.133.1.6:53", "udp", 100),            // a service
      F("155.133.1.7:27015", "udp", 100),         // tunnelled
      F("[::ffff:155.133.1.1]:27016", "udp", 40),  // the first server on a second port
  };
  auto out = outsideTunnel(found, [](const IPAddr& a) { return a == A("155.133.1.7"); });
  // The first and last rows are the same server once the mapped form is unwrapped, hence one
  // address with two targets. The 30 packets of the first row are the lowest count accepted.
  EXPECT_EQ(out.addrs, std::vector<IPAddr>{A("155.133.1.1")});
  EXPECT_EQ(out.targets, (std::vector<LearnedTarget>{Tg("155.133.1.1:27015"), Tg("155.133.1.1:27016")}));
}

TEST(LiveLearning, OneReportPerNetworkEveryTenMinutes) {
  LearnState s;
  const MonoTime t0 = MonoTime{} + 10000s;
  EXPECT_EQ(reportRuleLocked(s, {Tg("155.133.1.1:1"), Tg("155.133.1.200:2"), Tg("155.133.2.1:1")}, t0),
            (std::vector<LearnedTarget>{Tg("155.133.1.1:1"), Tg("155.133.2.1:1")}));
  // The refused calls at 300 s and 599 s do not restart the interval: it counts from the report at
  // t0, so the call at 600 s passes.
  EXPECT_TRUE(reportRuleLocked(s, {Tg("155.133.1.9:1")}, t0 + 300s).empty());
  EXPECT_TRUE(reportRuleLocked(s, {Tg("155.133.1.9:1")}, t0 + 599s).empty());
  EXPECT_EQ(reportRuleLocked(s, {Tg("155.133.1.9:1")}, t0 + 600s).size(), 1u);
}

TEST(LiveLearning, HeldForNinetySecondsSinceLastSeen) {
  LearnState s;
  const MonoTime now = MonoTime{} + 1000s;
  // The ages are 90 s, 91 s and 0 s. The limit is inclusive, so only the 91 s entry goes.
  s.direct = {{A("155.133.1.1"), now - 90s}, {A("155.133.1.2"), now - 91s}, {A("155.133.1.3"), now}};
  EXPECT_EQ(heldLocked(s, now), (std::vector<IPAddr>{A("155.133.1.1"), A("155.133.1.3")}));
  // The expired entry must leave the map too, not just the returned list.
  EXPECT_EQ(s.direct.size(), 2u);
}

TEST(LiveLearning, FoundTexts) {
  using N = apitypes::LearnedNet;
  const Prefix p = *Prefix::Parse("155.133.1.0/24");
  // text is expected from foundText and whole from wholeFoundText. In the first case three
  // networks make the title plural, while the repeated label shows once and the unnamed network
  // adds none. The empty list takes the singular title without a colon.
  struct Case {
    std::vector<N> added;
    std::string text, whole;
  } cases[] = {
      {{{p, "Стокгольм", "Valve"}, {p, "Стокгольм", "Valve"}, {p, "", ""}},
       "Нашли серверы игры, которые шли мимо Velmo: Стокгольм · Valve",
       "Нашли серверы игры, новые для Velmo: Стокгольм · Valve"},
      {{{p, "", "Valve"}}, "Нашли сервер игры, который шёл мимо Velmo: Valve", "Нашли сервер игры, новый для Velmo: Valve"},
      {{{p, "Вена", ""}, {p, "Прага", ""}}, "Нашли серверы игры, которые шли мимо Velmo: Вена, Прага",
       "Нашли серверы игры, новые для Velmo: Вена, Прага"},
      {{}, "Нашли сервер игры, который шёл мимо Velmo", "Нашли сервер игры, новый для Velmo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundText(c.added), c.text);
    EXPECT_EQ(wholeFoundText(c.added), c.whole);
  }
}

// A session of the game "cs2" whose trace and connection session the test scripts.
struct LiveLearnSession : ::testing::Test {
  FakeClock clock;
  std::mutex mu;
  LearnState st;
  bool whole = false;
  // Even when true, only cs2_x64.exe counts as running although cs2.exe is listed first, so the
  // tests also show that the running name is the one traced.
  bool gameRuns = true;
  std::function<Result<std::vector<learn::Found>>()> trace = [] { return std::vector<learn::Found>{}; };
  std::vector<std::vector<IPAddr>> held;
  std::vector<apitypes::LearnRequest> reports;
  Result<apitypes::LearnResponse> answer = apitypes::LearnResponse{};
  std::vector<std::string> events;
  int followed = 0;
  // Declared after the fields that its host points to or captures, so they are built before it and
  // destroyed after it.
  LiveLearn ll{LearnHost{
      .mu = &mu,
      .state = &st,
      .clock = &clock,
      .log = {},
      .game = "cs2",
      .procsLocked = [] { return std::vector<std::string>{"cs2.exe", "cs2_x64.exe"}; },
      .wholeLocked = [this] { return whole; },
      .running = [this](const std::string& n) { return gameRuns && n == "cs2_x64.exe"; },
      .watch = [this](const ContextPtr&, const std::string& name, Duration d) -> Result<std::vector<learn::Found>> {
        EXPECT_EQ(name, "cs2_x64.exe");
        EXPECT_EQ(d, 3s);
        auto t = trace;  // the pre-start trace may still run when the test ends
        return t();
      },
      .tunneled = [](const IPAddr&) { return false; },
      .setHold = [this](const std::vector<IPAddr>& a) -> Result<bool> {
        // The result is true only for the first list or a different one, but each call is
        // recorded, so held.size() counts the calls of setHold.
        bool changed = held.empty() || held.back() != a;
        held.push_back(a);
        return changed;
      },
      .learn = [this](const ContextPtr&, const apitypes::LearnRequest& r) {
        reports.push_back(r);
        return answer;
      },
      .event = [this](const std::string& kind, const std::string& text,
                      const std::string&) { events.push_back(kind + " " + text); },
      .follow = [this](const ContextPtr&) { ++followed; },
  }};
};

TEST_F(LiveLearnSession, ASecondSenderIsHeldReportedOnceAndReleased) {
  trace = [] { return std::vector<learn::Found>{F("155.133.1.1:27015", "udp", 50)}; };
  apitypes::LearnResponse added;
  // A reply with an added network is what leads to an event; the default answer adds none.
  added.Added = {{*Prefix::Parse("155.133.1.0/24"), "Стокгольм", ""}};
  answer = added;
  ll.listen(Context::Background());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], std::vector<IPAddr>{A("155.133.1.1")});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].Live);
  EXPECT_EQ(reports[0].Game, "cs2");
  EXPECT_EQ(reports[0].Process, "cs2_x64.exe");
  EXPECT_EQ(events, std::vector<std::string>{"info Нашли сервер игры, который шёл мимо Velmo: Стокгольм"});

  // This tick sees the server again and renews its stamp, so the 90 s below count from here and
  // not from the first tick.
  clock.Advance(20s);
  ll.listen(Context::Background());
  EXPECT_EQ(reports.size(), 1u);  // the network was reported 20 s ago
  // The match ends: 90 s after the last sighting the server is still held,
  // the next tick after that releases it.
  trace = [] { return std::vector<learn::Found>{}; };
  clock.Advance(90s);
  ll.listen(Context::Background());
  EXPECT_EQ(held.back(), std::vector<IPAddr>{A("155.133.1.1")});
  clock.Advance(1s);
  ll.listen(Context::Background());
  EXPECT_TRUE(held.back().empty());
}

TEST_F(LiveLearnSession, TraceFailuresAndTheWholeGame) {
  gameRuns = false;
  ll.listen(Context::Background());
  EXPECT_EQ(held.size(), 1u);  // only hold
  gameRuns = true;
  // The process can vanish between the running check and the trace; this error must leave
  // listening on, unlike the permission error below.
  trace = []() -> Result<std::vector<learn::Found>> { return Fail(learn::errNoRunningProcess()); };
  ll.listen(Context::Background());
  EXPECT_FALSE(st.listenOff);
  int traced = 0;
  trace = [&]() -> Result<std::vector<learn::Found>> {
    ++traced;
    return Fail(Errc::Permission, "no trace");
  };
  ll.listen(Context::Background());
  EXPECT_TRUE(st.listenOff);
  ll.listen(Context::Background());
  EXPECT_EQ(traced, 1);
  // One hold for each tick so far: no game, no process, failed trace, listening off. The
  // whole-game tick below adds none.
  EXPECT_EQ(held.size(), 4u);
  whole = true;
  ll.listen(Context::Background());
  EXPECT_EQ(followed, 1);
  EXPECT_EQ(held.size(), 4u);
}

TEST_F(LiveLearnSession, HeldMatchTellsOnceWhenAHeldServerWouldBeTunnelled) {
  apitypes::ConnectResponse reply;
  reply.AllowedIPs = {*Prefix::Parse("155.133.0.0/16")};
  ll.heldMatch(reply);
  EXPECT_TRUE(events.empty());
  st.direct = {{A("155.133.1.1"), clock.Now()}, {A("155.133.1.2"), clock.Now()}, {A("8.8.8.8"), clock.Now()}};
  apitypes::ConnectResponse other;
  other.AllowedIPs = {*Prefix::Parse("203.0.113.0/24")};
  ll.heldMatch(other);
  EXPECT_TRUE(events.empty());
  ll.heldMatch(reply);
  EXPECT_EQ(events, std::vector<std::string>{"info Матч уже идёт — его не трогаем"});
  whole = true;
  // With whole set, the empty AllowedIPs of this reply does not matter: a held server is enough
  // for the event.
  ll.heldMatch(apitypes::ConnectResponse{});
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(LiveLearnSession, PreListenHoldsWhatTheTraceFoundInTime) {
  gameRuns = false;
  EXPECT_FALSE(ll.preListen());
  gameRuns = true;
  trace = [] { return std::vector<learn::Found>{F("155.133.1.1:27015", "udp", 50)}; };
  auto get = ll.preListen();
  ASSERT_TRUE(get);
  // The test does not advance the clock here, so it is the trace's signal that ends the wait.
  EXPECT_EQ(get(), std::vector<IPAddr>{A("155.133.1.1")});
  EXPECT_EQ(st.direct.count(A("155.133.1.1")), 1u);
  st.direct.clear();
  EXPECT_EQ(get(), std::vector<IPAddr>{A("155.133.1.1")});
  EXPECT_TRUE(st.direct.empty());  // a later call only repeats the list

  // A trace that is late: the start gives up 5 s after it began.
  std::promise<void> release;
  // The trace copies this shared future, so its state stays valid even if the detached task
  // outlives the test.
  auto late = release.get_future().share();
  trace = [late] {
    late.wait();
    return std::vector<learn::Found>{F("155.133.1.1:27015", "udp", 50)};
  };
  auto slow = ll.preListen();
  ASSERT_TRUE(slow);
  // The call blocks on the fake clock, so it needs its own thread while this one moves time on; 50
  // steps of 100 ms reach the limit.
  auto waiting = std::async(std::launch::async, [&] { return slow(); });
  while (waiting.wait_for(1ms) != std::future_status::ready) clock.Advance(100ms);
  EXPECT_TRUE(waiting.get().empty());
  // Released only after the empty result is checked, so the trace cannot have answered in time;
  // the waiting task can now finish.
  release.set_value();
}

}  // namespace
}  // namespace velmo::desktop
