/*
 * Runs a session's health task against a scripted World and checks its reactions to lost, answered
 * and failed probe rounds. A test queues the probe rounds and the service's replies, starts the
 * session, then waits for a number of events, rounds or played rounds before it compares the event
 * kinds, the tunnel's peers and the connect requests. The health task works on its own thread, so
 * these waits put the checks after the steps they judge. Expected kinds are compared as whole
 * lists, so an unexpected extra event fails a test as well as a missing one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "apiclient/errors.h"
#include "session/testenv.h"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;
using namespace testenv;

class HealthTest : public ::testing::Test {
 protected:
  // The hint outlives a session and decides the port the next one starts on, so a value left by
  // one test would change the first endpoint of another. It is cleared before and after the test
  // body.
  void SetUp() override { portHint = 0; }
  void TearDown() override {
    // Null when the start failed or when the test has already closed the session and reset the
    // pointer, so such a test does not get a second Close here.
    if (s) {
      EXPECT_TRUE(s->Close(*Context::Background()));
    }
    portHint = 0;
  }
  void Go(Options o) {
    s = w.MustStart(std::move(o));
    ASSERT_TRUE(s);
  }
  void Go() { Go(w.MakeOptions()); }
  std::vector<std::string> PeerEndpoints() {
    // The health task adds peers from its own thread while a test reads them. The list keeps the
    // endpoints in the order they were set, beginning with the one from the start.
    std::lock_guard lk(w.tunnel->mu);
    std::vector<std::string> out;
    for (const auto& p : w.tunnel->peers) out.push_back(p.Endpoint.ToString());
    return out;
  }

  // Declared before the session so that it is destroyed after it: members go in reverse order, and
  // the session works against this world until its end.
  World w;
  std::unique_ptr<Session> s;
};

// The edge's measured round trip sets the probe timeout: 300 ms for e1 gives 900 ms here, three
// times as long.
TEST_F(HealthTest, ProbesTheGatewayWithTheEdgesTimeout) {
  w.edges = {{"e1", {300, 1, 0, 320}}};
  Go();
  ASSERT_TRUE(w.WaitRound(1));
  EXPECT_EQ(w.Dialed().at(0).ToString(), "10.77.0.1:7");
  auto cfg = w.Configs().at(0);
  EXPECT_EQ(cfg.Interval, 100ms);
  EXPECT_EQ(cfg.Timeout, 900ms);
  // Neither a count nor a duration limits the run. It goes on until watch stops it, on a lost
  // round or a closing session, or until it fails by itself.
  EXPECT_EQ(cfg.Count, 0);
  EXPECT_EQ(cfg.Duration, Duration::zero());
}

TEST_F(HealthTest, DialFailureWaitsAndTriesAgain) {
  auto sink = std::make_shared<MemorySink>();
  Options o = w.MakeOptions();
  o.Log = Logger(sink, Level::Debug);
  // The first dial fails, so watch logs it, pauses for 1 s and dials again. That makes two dials
  // for one round, and a log line but no event.
  w.failDial = 1;
  Go(o);
  ASSERT_TRUE(w.WaitRound(1));
  EXPECT_EQ(w.Dialed().size(), 2u);
  EXPECT_EQ(w.sleeps.at(0), 1s);
  bool logged = false;
  for (const auto& l : sink->Lines()) logged |= l.find("msg=\"health probe\" error=\"socket refused\"") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(w.Kinds() == std::vector<std::string>{"connected"});
}

TEST_F(HealthTest, ProbeRunFailureIsNoVerdictOnTheTunnel) {
  // The second port is there on purpose: had the failed run counted as a lost round, nextPort
  // would have switched to 443 and the port index would be 1.
  w.SetReplies({Reply("e1", "192.0.2.1:51820", 443)});
  // The first run returns an error without a Lost verdict. The runner still ends watch's wait, but
  // roundLost stays false, so the loop pauses and takes a new prober.
  w.failRun = 1;
  Go();
  ASSERT_TRUE(w.WaitRound(2));
  EXPECT_EQ(w.sleeps.at(0), 1s);
  EXPECT_EQ(w.Kinds(), std::vector<std::string>{"connected"});  // no port switch, no failover
  EXPECT_EQ(SessionPeek::Port(*s), 0u);
}

// With a single endpoint, nextPort finds as many ports tried as there are endpoints and returns
// false, so the first silent round leads directly to the failover.
TEST_F(HealthTest, OneEndpointFailsOverStraightAway) {
  w.SetReplies({Reply("e1", "192.0.2.1:51820"), Reply("e2", "192.0.2.2:51820")});
  w.Round(World::Lost(60));
  Go();
  ASSERT_TRUE(w.WaitEvents(3));
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"connected", "degraded", "failover"}));
  auto evs = w.Events();
  EXPECT_EQ(evs[1].Message, "no answer from edge e1");
  EXPECT_EQ(evs[1].Route.Edge, "e1");
  EXPECT_EQ(evs[2].Message, "edge e1 → e2, exit exit-e2");
  EXPECT_EQ(evs[2].Route.Edge, "e2");

  // The request names the failed edge and carries the other edges only.
  auto req = w.Requests().at(1);
  EXPECT_EQ(req.Mode, "game");
  EXPECT_EQ(req.Edge, "");
  EXPECT_EQ(req.ExcludeEdges, std::vector<std::string>{"e1"});
  // The failed edge is excluded from the measurement too, not just from the service's choice, so
  // e2 alone is left to report.
  ASSERT_EQ(req.Probes.size(), 1u);
  EXPECT_EQ(req.Probes[0].Edge, "e2");
  EXPECT_EQ(req.Apps, w.MakeOptions().Request.Apps);
  // Its measurement ends within its own limit although the health task's
  // context has none, and starts with the edges measured before.
  ASSERT_EQ(w.measureLeft.size(), 2u);
  ASSERT_TRUE(w.measureLeft[1].has_value());
  EXPECT_LE(*w.measureLeft[1], kMeasureLimit);
  EXPECT_EQ(w.nearest.at(1), (std::map<std::string, double>{{"e1", 30}, {"e2", 40}}));

  EXPECT_EQ(PeerEndpoints(), (std::vector<std::string>{"192.0.2.1:51820", "192.0.2.2:51820"}));
  EXPECT_EQ(w.iface->routes.size(), 1u);
  EXPECT_EQ(s->Route().Edge, "e2");
  // The count of tried ports starts over with the new edge, so a silent round there can use that
  // edge's other port if it has one.
  EXPECT_EQ(SessionPeek::Tried(*s), 1u);
  ASSERT_TRUE(w.WaitRound(2));  // the next round begins on the new edge
}

// Both rounds are silent on e1. After the first, the next port is (0 + 1) % 2 = 1, which is 443,
// and the tried count goes from 1 to 2. After the second, 2 tried of 2 endpoints leaves nothing to
// switch to, and the failover follows.
TEST_F(HealthTest, SilentRoundTriesTheOtherPortThenFailsOver) {
  w.SetReplies({Reply("e1", "192.0.2.1:51820", 443), Reply("e2", "192.0.2.2:51820")});
  w.Round(World::Lost(60));
  w.Round(World::Lost(60));
  Go();
  ASSERT_TRUE(w.WaitEvents(4));
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"connected", "port", "degraded", "failover"}));
  auto port = w.Events()[1];
  EXPECT_EQ(port.Message, "edge e1: port 51820 → 443");
  EXPECT_EQ(port.From, 51820);
  EXPECT_EQ(port.To, 443);
  EXPECT_EQ(PeerEndpoints(), (std::vector<std::string>{"192.0.2.1:51820", "192.0.2.1:443", "192.0.2.2:51820"}));
}

TEST_F(HealthTest, AnsweredThenLostFailsOverEvenWithAnUntriedPort) {
  w.SetReplies({Reply("e1", "192.0.2.1:51820", 443), Reply("e2", "192.0.2.2:51820")});
  // Two answers come before the losses. They mark the round as answered, so watch skips nextPort
  // although 443 is untried: a port that worked and then went quiet points to the edge, not to a
  // blocked port.
  w.Round(World::Then({false, false}, World::Lost(15)));
  Go();
  ASSERT_TRUE(w.WaitEvents(3));
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"connected", "degraded", "failover"}));
}

TEST_F(HealthTest, FirstAnswerOnTheAlternativePort) {
  w.SetReplies({Reply("e1", "192.0.2.1:51820", 443)});
  w.Round(World::Lost(60));
  // This round runs on port index 1. Its first answer yields port_ok and the second adds nothing,
  // because the first-answer verdict comes once in a round.
  w.Round({false, false});
  Go();
  ASSERT_TRUE(w.WaitEvents(3));
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"connected", "port", "port_ok"}));
  auto ok = w.Events()[2];
  EXPECT_EQ(ok.Message, "edge e1 answers on port 443");
  // Nothing is switched by this event, so it has no port to come from and reports 0.
  EXPECT_EQ(ok.From, 0);
  EXPECT_EQ(ok.To, 443);
  // The working index is stored as the hint, so a later session can start on the port that
  // answered.
  EXPECT_EQ(portHint.load(), 1);
}

TEST_F(HealthTest, FirstAnswerOnTheMainPortMakesNoEvent) {
  // A stale hint that the answer must correct: answered stores index 0 before it returns early for
  // the main port, so the hint changes though no event is made.
  portHint = 1;
  w.SetReplies({Reply("e1", "192.0.2.1:51820")});  // one endpoint: starts on 0 whatever the hint
  w.Round({false});
  Go();
  ASSERT_TRUE(w.WaitPlayed(1));
  EXPECT_EQ(portHint.load(), 0);
  EXPECT_EQ(w.Kinds(), std::vector<std::string>{"connected"});
}

// With a relay, answers count only while the edge itself is heard from.
TEST_F(HealthTest, SilentEdgeBehindARelay) {
  struct Case {
    const char* name;
    bool relay;
    // Empty means the edge was not heard directly at any time, which silentEdge treats as silent
    // when a relay is in use.
    std::optional<Duration> lastDirectAgo;
    bool answered;
  } cases[] = {
      {"no relay", false, std::nullopt, true},
      {"relay, edge heard 0.5 s ago", true, 500ms, true},
      {"relay, edge silent 0.8 s", true, 800ms, false},
      {"relay, edge never heard", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // This world and the session below hide the fixture's members of the same names, so the loop
    // closes its own sessions and TearDown finds nothing to close.
    World w;
    // Starts the session on the second endpoint. An answer on index 0 makes no event, whereas on
    // index 1 an accepted answer shows as port_ok, which is what the event count below relies on.
    portHint = 1;
    auto r = Reply("e1", "192.0.2.1:51820", 443);
    if (c.relay) r.Tunnel.Relay = apitypes::RelayParams{"r1", "Riga", "p", AP("198.51.100.4:9000")};
    w.SetReplies({r});
    w.Round({false, false, false});
    if (c.lastDirectAgo) w.lastDirect = w.clock.Wall() - *c.lastDirectAgo;
    auto s = w.MustStart(w.MakeOptions());
    ASSERT_TRUE(s);
    // Waits for the played round, not for an event, because half of the cases expect that no event
    // follows.
    ASSERT_TRUE(w.WaitPlayed(1));
    EXPECT_EQ(w.Kinds().size(), c.answered ? 2u : 1u) << c.name;
    if (c.answered && c.relay) {
      EXPECT_EQ(w.Events()[1].Relay->Node, "r1") << c.name;
    }
    EXPECT_TRUE(s->Close(*Context::Background()));
  }
}

TEST_F(HealthTest, ReaddressedFailoverKeepsTheOldEdge) {
  auto other = Reply("e2", "192.0.2.2:51820");
  // Failover compares this address with the session's before it sets a peer or routes, so a
  // refusal leaves the tunnel on e1 with one peer endpoint recorded.
  other.Tunnel.Address = P("10.77.0.3/32");
  w.SetReplies({Reply("e1", "192.0.2.1:51820"), other});
  w.Round(World::Lost(60));
  Go();
  ASSERT_TRUE(w.WaitEvents(3));
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"connected", "degraded", "failover_failed"}));
  auto ev = w.Events()[2];
  EXPECT_EQ(ev.Code, "readdressed");
  EXPECT_EQ(ev.Message, "the device got another tunnel address");
  EXPECT_EQ(ev.Route.Edge, "e1");
  EXPECT_EQ(s->Route().Edge, "e1");
  EXPECT_EQ(PeerEndpoints(), std::vector<std::string>{"192.0.2.1:51820"});
  ASSERT_TRUE(w.WaitRound(2));
  // The pause after a failed failover, which keeps a session without a usable edge from asking the
  // service again at once.
  EXPECT_EQ(w.sleeps.at(0), 2s);
}

// After "degraded", the first round that hears the tunnel says so, once,
// whether the failover found no other edge or moved the session to one: an
// edge switched to is not heard until it answers.
TEST_F(HealthTest, TheEdgeHeardAgainAfterAFailedFailover) {
  struct Case {
    const char* name;
    bool moved;
    std::vector<std::string> kinds;
  } cases[] = {
      {"failed", false, {"connected", "degraded", "failover_failed", "recovered"}},
      {"moved", true, {"connected", "degraded", "failover", "recovered"}},
  };
  for (const auto& c : cases) {
    World w;
    auto other = Reply("e2", "192.0.2.2:51820");
    if (!c.moved) other.Tunnel.Address = P("10.77.0.3/32");  // refused: another tunnel address
    w.SetReplies({Reply("e1", "192.0.2.1:51820"), other});
    w.Round(World::Lost(60));
    // Both samples are answers, yet one "recovered" is expected: the first one clears the
    // unanswered flag as it reads it.
    w.Round({false, false});
    auto s = w.MustStart(w.MakeOptions());
    ASSERT_TRUE(s) << c.name;
    ASSERT_TRUE(w.WaitPlayed(2)) << c.name;
    ASSERT_TRUE(w.WaitEvents(c.kinds.size())) << c.name;
    EXPECT_EQ(w.Kinds(), c.kinds) << c.name;
    if (!c.moved) {
      // The refused failover left the route alone, so the edge that is heard again is the one
      // reported as not answering.
      EXPECT_EQ(w.Events().back().Route.Edge, "e1") << c.name;
    }
    EXPECT_TRUE(s->Close(*Context::Background()));
  }
}

TEST_F(HealthTest, FailoverReplyWithABadKeepaliveKeepsTheOldEdge) {
  auto other = Reply("e2", "192.0.2.2:51820");
  // Outside the range 0 to 65535, so checkReply refuses the reply before SetPeer, and the old peer
  // stays in use.
  other.Tunnel.Peer.PersistentKeepalive = -25;
  w.SetReplies({Reply("e1", "192.0.2.1:51820"), other});
  w.Round(World::Lost(60));
  Go();
  ASSERT_TRUE(w.WaitEvents(3));
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"connected", "degraded", "failover_failed"}));
  EXPECT_EQ(w.Events()[2].Message, "connect reply: persistent_keepalive -25 is outside 0 to 65535 seconds");
  EXPECT_EQ(s->Route().Edge, "e1");
  EXPECT_EQ(PeerEndpoints(), std::vector<std::string>{"192.0.2.1:51820"});
}

// A 401 leads to one Reauth and one repeated request, and a second 401 ends the failover. With
// {401, 0} that makes two requests and one Reauth. A 403 is no matter of authorization, so it
// fails after a single request without Reauth.
TEST_F(HealthTest, FailoverRefusedOrUnauthorized) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the failover's answers in turn; 0: a reply
    int wantRequests;
    int wantReauth;
    std::vector<std::string> kinds;
    std::string code;
  } cases[] = {
      {"401 then accepted", {401, 0}, 2, 1, {"connected", "degraded", "failover"}, ""},
      {"401 twice", {401, 401}, 2, 1, {"connected", "degraded", "failover_failed"}, "unauthorized"},
      {"blocked", {403}, 1, 0, {"connected", "degraded", "failover_failed"}, "account_blocked"},
  };
  for (const auto& c : cases) {
    World w;
    w.Round(World::Lost(60));
    std::atomic<int> calls{0}, reauth{0};
    w.onConnect = [&](const Context&, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
      int n = calls++;
      if (n == 0) return Reply("e1", "192.0.2.1:51820");
      // Call 0 was the session's start, so the failover's first request, n = 1, takes statuses[0].
      int status = c.statuses.at(n - 1);
      if (status == 401) return Fail(ServiceError(401, "unauthorized"));
      if (status != 0) return Fail(ServiceError(status, "account_blocked"));
      return Reply("e2", "192.0.2.2:51820");
    };
    Options o = w.MakeOptions();
    o.Reauth = [&](const Context&) -> Result<void> {
      ++reauth;
      return Ok();
    };
    auto s = w.MustStart(o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(w.WaitEvents(c.kinds.size())) << c.name;
    EXPECT_EQ(w.Kinds(), c.kinds) << c.name;
    // The start's own connect is taken off, which leaves the failover's requests.
    EXPECT_EQ(calls.load() - 1, c.wantRequests) << c.name;
    EXPECT_EQ(reauth.load(), c.wantReauth) << c.name;
    EXPECT_EQ(w.Events().back().Code, c.code) << c.name;
    EXPECT_FALSE(w.Events().back().Relay) << c.name;
    EXPECT_TRUE(s->Close(*Context::Background()));
  }
}

TEST_F(HealthTest, FailedReauthEndsTheFailover) {
  w.Round(World::Lost(60));
  std::atomic<int> calls{0};
  w.onConnect = [&](const Context&, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
    if (calls++ == 0) return Reply("e1", "192.0.2.1:51820");
    return Fail(ServiceError(401, "unauthorized"));
  };
  Options o = w.MakeOptions();
  o.Reauth = [](const Context&) -> Result<void> { return Fail(ServiceError(403, "account_blocked")); };
  Go(o);
  ASSERT_TRUE(w.WaitEvents(3));
  EXPECT_EQ(w.Events()[2].Kind, "failover_failed");
  // The code is that of the failed Reauth, not of the 401 that led to it.
  EXPECT_EQ(w.Events()[2].Code, "account_blocked");
  // One connect for the start and one for the failover: without new credentials the request is not
  // repeated.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(HealthTest, CloseDuringAFailover) {
  w.Round(World::Lost(60));
  std::atomic<int> calls{0};
  std::atomic<bool> waiting{false};
  w.onConnect = [&](const Context& ctx, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
    if (calls++ == 0) return Reply("e1", "192.0.2.1:51820");
    waiting = true;
    // Blocks until the failover's context ends, here through Close, since that context is a child
    // of the session's.
    ctx.Wait();  // a slow service
    return Fail(ctx.Err());
  };
  Go();
  ASSERT_TRUE(w.WaitEvents(2));
  while (!waiting) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s->Close(*Context::Background()));
  s.reset();
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"connected", "degraded", "failover_failed"}));
  // A cancelled request is no answer from the service, so the event has no service code.
  EXPECT_EQ(w.Events()[2].Code, "");
  auto lines = w.journal.Lines();
  auto failed = std::find(lines.begin(), lines.end(), "event failover_failed");
  auto bye = std::find(lines.begin(), lines.end(), "disconnect");
  EXPECT_LT(failed, bye);  // the task ended before the service was told
}

// A session closed while its failover measures the edges: the failover
// sends no connect request, and the service hears only the disconnect.
TEST_F(HealthTest, CloseDuringAFailoversMeasurement) {
  w.Round(World::Lost(60));
  std::atomic<int> probes{0};
  std::atomic<bool> measuring{false};
  w.onProbe = [&](const Context& ctx) {
    // The start's measurement passes at once, and the failover's blocks until Close ends the
    // context.
    if (probes++ == 0) return;
    measuring = true;
    ctx.Wait();
  };
  Go();
  ASSERT_TRUE(w.WaitEvents(2));
  while (!measuring) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s->Close(*Context::Background()));
  s.reset();
  EXPECT_EQ(w.Requests().size(), 1u) << "the failover connected after the close began";
  auto lines = w.journal.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "connect"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "disconnect"), 1);
}

// A session whose adapter the system deleted never fails over as if
// another edge carried it: it stays failing.
TEST_F(HealthTest, WithoutItsAdapterTheSessionStaysFailing) {
  w.SetReplies({Reply("e1", "192.0.2.1:51820"), Reply("e2", "192.0.2.2:51820")});
  w.Round(World::Lost(60));
  // The failover reads the adapter's MTU after it reports "degraded" but before it measures or
  // connects. That is why the event is there while the request count stays at the start's one.
  w.adapterGone = true;
  Go();
  ASSERT_TRUE(w.WaitEvents(3));
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"connected", "degraded", "failover_failed"}));
  EXPECT_NE(w.Events()[2].Message.find("the tunnel's adapter is gone"), std::string::npos) << w.Events()[2].Message;
  EXPECT_EQ(s->Route().Edge, "e1");
  EXPECT_EQ(w.Requests().size(), 1u) << "a failover asked the service for an edge";
}

// A round lost on an edge that a refresh left meanwhile says nothing about
// the new edge: no "degraded", no failover away from it.
TEST_F(HealthTest, AStaleLostRoundLeavesTheNewEdgeAlone) {
  w.Round(World::Lost(60));
  // The environment is built by hand instead of through Go, because the test wraps its runProbes
  // to hold the first round back.
  Env env = w.MakeEnv();
  std::mutex mu;
  std::condition_variable cv;
  bool refreshing = false, releaseRound = false, releaseRefresh = false;
  auto run = env.runProbes;
  std::atomic<int> runs{0};
  env.runProbes = [&, run](const Context& ctx, probe::Prober& p, const probe::SampleFunc& fn,
                           const probe::RunConfig& cfg) -> Result<void> {
    // Holds the first round until the refresh is waiting in its connect call, so the loss on e1
    // falls inside the refresh.
    if (runs++ == 0) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return releaseRound || ctx.Done(); });
    }
    return run(ctx, p, fn, cfg);
  };
  std::atomic<int> calls{0};
  w.onConnect = [&](const Context&, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
    if (calls++ == 0) return Reply("e1", "192.0.2.1:51820");
    // The counter is already raised here: it reads 2 for the refresh and 3 or more for a request
    // that a failover would send.
    if (calls > 2) return Fail(ServiceError(409, "no_route"));  // a failover
    std::unique_lock lk(mu);
    refreshing = true;
    cv.notify_all();
    cv.wait(lk, [&] { return releaseRefresh; });
    return Reply("e2", "192.0.2.2:51820");
  };
  auto started = startWith(*Context::Background(), w.MakeOptions(), std::move(env));
  ASSERT_TRUE(started);
  s = std::move(*started);
  // On a thread of its own, since the refresh's connect call blocks until this test releases it.
  std::thread refresh([&] { EXPECT_TRUE(s->RefreshApps(*Context::Background(), {}, std::nullopt).New); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return refreshing; });
    releaseRound = true;  // the round on e1 is lost while the refresh moves to e2
  }
  cv.notify_all();
  // The lost round has to be played out before the refresh may finish. Otherwise the verdict could
  // come after the move and the test would miss the overlap.
  ASSERT_TRUE(w.WaitPlayed(1));
  {
    std::lock_guard lk(mu);
    releaseRefresh = true;
  }
  cv.notify_all();
  refresh.join();
  // A second round means that watch has dealt with the first one's loss: nextPort found e2 in
  // place of e1 and returned true, which starts a new round without an event.
  ASSERT_TRUE(w.WaitRound(2));
  EXPECT_EQ(w.Kinds(), std::vector<std::string>{"connected"});
  EXPECT_EQ(s->Route().Edge, "e2");
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace velmo::session
