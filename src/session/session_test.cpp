#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "apiclient/errors.h"
#include "session/testenv.h"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;
using namespace testenv;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { portHint = 0; }
  void TearDown() override { portHint = 0; }
  World w;
};

TEST_F(SessionTest, StartStepsInOrder) {
  Options o = w.MakeOptions();
  o.Request.Mode = "learn";
  o.Request.Probes = {{"stale", {}}};
  o.Hold = [this] {
    w.journal.Add("hold");
    return std::vector<IPAddr>{A("10.0.0.9"), A("10.0.0.5")};
  };
  auto s = w.MustStart(o);
  ASSERT_TRUE(s);
  std::vector<std::string> want = {"probe",
                                   "connect",
                                   "tun vlmn0 1420",
                                   "tunnel private",
                                   "setpeer 192.0.2.1:51820",
                                   "hold",
                                   "configure vlmn0 10.77.0.2/32 1420",
                                   "event connected"};
  EXPECT_EQ(w.journal.Lines(), want);  // "connected" came before Start returned

  auto reqs = w.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Mode, "game");
  EXPECT_EQ(reqs[0].Probes, w.edges);  // the fresh measurement, not the caller's
  EXPECT_EQ(reqs[0].Apps, o.Request.Apps);

  auto ev = w.Events().at(0);
  EXPECT_EQ(ev.Message, "edge e1, exit exit-e1, amneziawg");
  EXPECT_EQ(ev.Route.Edge, "e1");
  EXPECT_EQ(ev.Code, "");
  EXPECT_EQ(ev.Time, w.clock.Wall());
  EXPECT_EQ(SessionPeek::Hold(*s), (std::vector<IPAddr>{A("10.0.0.5"), A("10.0.0.9")}));
  EXPECT_FALSE(s->Tunneled(A("10.0.0.5")));
  EXPECT_TRUE(s->Tunneled(A("10.0.0.6")));
  EXPECT_FALSE(s->Split());
  EXPECT_TRUE(s->Close(*Context::Background()));
}

// After a successful connect every failure tells the service exactly once;
// before it, never.
TEST_F(SessionTest, StartFailuresDisconnectOnce) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    int disconnects;
    std::string textPrefix;
    std::vector<std::string> closes;  // journal lines that must appear
  } cases[] = {
      {"connect refused",
       [](World& w) {
         w.onConnect = [](const Context&, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
           return Fail(ServiceError(403, "account_blocked"));
         };
       },
       0, "account_blocked: refused", {}},
      {"adapter", [](World& w) { w.failTun = Error(Errc::Permission, "operation not permitted"); }, 1,
       "create TUN (administrator/root rights needed): operation not permitted", {}},
      // An interface of that name that is not ours is no want of rights.
      {"adapter name taken",
       [](World& w) { w.failTun = Error(Errc::Exists, "tun: create Velmo: an interface of that name exists"); }, 1,
       "create TUN: tun: create Velmo: an interface of that name exists", {}},
      {"tunnel device", [](World& w) { w.failTunnel = Error(Errc::Invalid, "private key: bad"); }, 1,
       "private key: bad", {"tun close"}},
      {"peer", [](World& w) { w.failSetPeer = Error(Errc::Invalid, "peer key: bad"); }, 1, "peer key: bad",
       {"tunnel close", "tun close"}},
      {"adapter configuration", [](World& w) { w.failConfigure = Error(Errc::IO, "address: busy"); }, 1,
       "address: busy", {"tunnel close", "tun close"}},
      // Refused before anything is built, so that the device never sees it.
      {"negative keep-alive",
       [](World& w) {
         auto r = Reply("e1", "192.0.2.1:51820");
         r.Tunnel.Peer.PersistentKeepalive = -1;
         w.SetReplies({r});
       },
       1, "connect reply: persistent_keepalive -1 is outside 0 to 65535 seconds", {}},
      {"keep-alive over 65535",
       [](World& w) {
         auto r = Reply("e1", "192.0.2.1:51820");
         r.Tunnel.Peer.PersistentKeepalive = 65536;
         w.SetReplies({r});
       },
       1, "connect reply: persistent_keepalive 65536", {}},
      // A delay that the conversion to nanoseconds would overflow.
      {"copy delay beyond bounds",
       [](World& w) {
         auto r = Reply("e1", "192.0.2.1:51820");
         r.Tunnel.Antiloss = apitypes::AntilossParams{.DelayMs = 9223372036855};
         w.SetReplies({r});
       },
       1, "connect reply: delay_ms 9223372036855 is outside 0 to 1000 ms", {}},
      {"negative copy delay",
       [](World& w) {
         auto r = Reply("e1", "192.0.2.1:51820");
         r.Tunnel.Antiloss = apitypes::AntilossParams{.DelayMs = -1};
         w.SetReplies({r});
       },
       1, "connect reply: delay_ms -1", {}},
  };
  for (const auto& c : cases) {
    World w;
    c.arrange(w);
    auto s = w.Start(w.MakeOptions());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(w.journal.Count("disconnect"), c.disconnects) << c.name;
    EXPECT_TRUE(s.error().Text().starts_with(c.textPrefix)) << c.name << ": " << s.error().Text();
    EXPECT_EQ(w.journal.Count("event"), 0) << c.name;
    for (const auto& line : c.closes) EXPECT_EQ(w.journal.Count(line), 1) << c.name << ": " << line;
    if (c.disconnects == 0) {
      EXPECT_EQ(apiclient::Code(s.error()), "account_blocked");
    }
  }
  // The bounds themselves are kept.
  for (std::int64_t keepalive : {0, 65535}) {
    World w;
    auto r = Reply("e1", "192.0.2.1:51820");
    r.Tunnel.Peer.PersistentKeepalive = keepalive;
    w.SetReplies({r});
    auto s = w.MustStart(w.MakeOptions());
    ASSERT_TRUE(s) << keepalive;
    EXPECT_EQ(w.tunnel->peers.at(0).Keepalive, std::chrono::seconds(keepalive));
  }
}

// A connect request abandoned by a stop or its deadline may have reached the
// service: the service is told, with time of its own, off the caller's path;
// a refused one is not, and a start whose caller had stopped sends nothing.
TEST_F(SessionTest, AnAbandonedConnectIsDisconnected) {
  struct Case {
    const char* name;
    bool stop;      // the caller stops while the request is out
    bool stopped;   // the caller had stopped before it
    bool timedOut;  // the request's own deadline passed
    int connects, disconnects;
    std::optional<Error> broken = std::nullopt;  // how the answer failed instead
  } cases[] = {{"stopped", true, false, false, 1, 1},
               {"timed out", false, false, true, 1, 1},
               {"refused", false, false, false, 1, 0},
               {"never sent", false, true, false, 0, 0},
               // Answers that came broken: the service may have counted the device.
               {"cut answer", false, false, false, 1, 1, Error(Errc::Unavailable, "POST /v1/connect: unexpected EOF")},
               {"reset after the request", false, false, false, 1, 1,
                Error(Errc::Unavailable, "POST /v1/connect: connection reset by peer")},
               {"bad JSON", false, false, false, 1, 1, Error(Errc::Protocol, "decode POST /v1/connect: bad JSON")},
               {"a success without the peer's key", false, false, false, 1, 1,
                apitypes::ToError(apitypes::Error::FromStatus(200, "the answer has no usable public_key"))},
               {"a server error", false, false, false, 1, 0, ServiceError(503, "unavailable")},
               // A gateway's answer in front of a service that may have taken it.
               {"a gateway's 502", false, false, false, 1, 1,
                apitypes::ToError(apitypes::Error::FromStatus(502, "<html>Bad Gateway</html>"))},
               {"a gateway's 504", false, false, false, 1, 1, apitypes::ToError(apitypes::Error::FromStatus(504, ""))},
               {"a refusal without a record", false, false, false, 1, 0,
                apitypes::ToError(apitypes::Error::FromStatus(429, "slow down"))},
               {"a refusal under 200", false, false, false, 1, 0,
                apitypes::ToError(apitypes::Error{200, "account_blocked", "blocked"})}};
  for (const auto& c : cases) {
    World w;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (c.stopped) cancel();
    int connects = 0;
    w.onConnect = [&](const Context& rc, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
      ++connects;
      if (rc.Done()) return Fail(Errc::Cancelled, "connect: context canceled");
      if (c.timedOut) return Fail(Errc::Timeout, "connect: timed out");
      if (c.broken) return Fail(*c.broken);
      if (!c.stop) return Fail(ServiceError(403, "account_blocked"));
      cancel();
      return Fail(Errc::Cancelled, "connect: context canceled");
    };
    Env env = w.MakeEnv();
    std::atomic<int> disconnects{0};
    std::atomic<bool> inTime{false};
    env.disconnect = [&](const Context& dc) -> Result<void> {
      ++disconnects;
      inTime = !dc.Done();
      return Ok();
    };
    std::vector<std::thread> handed;
    Options o = w.MakeOptions();
    o.Background = [&](std::function<void()> work) -> Result<void> {
      handed.emplace_back(std::move(work));
      return Ok();
    };
    auto s = startWith(*ctx, o, std::move(env));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(handed.size(), static_cast<std::size_t>(c.disconnects)) << c.name << ": not handed off";
    for (auto& t : handed) t.join();
    EXPECT_EQ(connects, c.connects) << c.name;
    EXPECT_EQ(disconnects, c.disconnects) << c.name;
    if (c.disconnects) {
      EXPECT_TRUE(inTime) << c.name;
    }
    cancel();
  }
}

TEST_F(SessionTest, StartWithoutMeasurement) {
  auto sink = std::make_shared<MemorySink>();
  Options o = w.MakeOptions();
  o.Log = Logger(sink, Level::Debug);
  w.failProbes = true;
  auto s = w.MustStart(o);
  ASSERT_TRUE(s);
  EXPECT_TRUE(w.Requests().at(0).Probes.empty());
  bool logged = false;
  for (const auto& l : sink->Lines())
    logged |= l.find("level=WARN msg=\"edge measurement failed, the control plane will choose without it\" "
                     "error=\"no edge answered\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Each edge measurement ends within a bound of its own that leaves the rest
// of the caller's budget to the connect request and the adapter.
TEST_F(SessionTest, MeasurementsEndWithinTheCallersBudget) {
  struct Case {
    const char* name;
    std::optional<Duration> budget;
    Duration most;
  } cases[] = {
      {"a start's 45 s", 45s, kMeasureLimit},
      {"a start with 6 s left", 6s, 2s},
      {"no deadline", std::nullopt, kMeasureLimit},
  };
  for (const auto& c : cases) {
    World world;
    ContextPtr ctx = Context::Background();
    CancelFunc cancel;
    if (c.budget) std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), *c.budget);
    auto s = startWith(*ctx, world.MakeOptions(), world.MakeEnv());
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    ASSERT_TRUE((*s)->RefreshApps(*ctx, {}, std::nullopt).New) << c.name;
    ASSERT_EQ(world.measureLeft.size(), 2u) << c.name;
    for (const auto& left : world.measureLeft) {
      ASSERT_TRUE(left.has_value()) << c.name;
      EXPECT_LE(*left, c.most) << c.name;
      EXPECT_GT(*left, Duration::zero()) << c.name;
    }
    EXPECT_TRUE(world.nearest[0].empty()) << c.name << ": nothing is known at the start";
    EXPECT_EQ(world.nearest[1].size(), 2u) << c.name << ": a refresh knows the start's edges";
    cancel();
  }
  EXPECT_EQ(measureBudget(*Context::Background()), kMeasureLimit);
}

// Without a logger of its own a session writes to the program's.
TEST_F(SessionTest, WithoutALoggerTheProgramsLoggerHearsIt) {
  auto sink = std::make_shared<MemorySink>();
  Logger before = DefaultLogger();
  SetDefaultLogger(Logger(sink, Level::Info));
  auto s = w.MustStart(w.MakeOptions());
  SetDefaultLogger(before);
  ASSERT_TRUE(s);
  bool logged = false;
  for (const auto& l : sink->Lines()) logged |= l.find("msg=\"session connected\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(SessionTest, StartsOnTheHintedPort) {
  portHint = 1;
  w.SetReplies({Reply("e1", "192.0.2.1:51820", 443)});
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  EXPECT_EQ(w.tunnel->peers.at(0).Endpoint.ToString(), "192.0.2.1:443");
  EXPECT_EQ(SessionPeek::Port(*s), 1u);
  EXPECT_EQ(SessionPeek::Tried(*s), 1u);
}

TEST_F(SessionTest, SplitOperationsOutsideSplitModeDoNothing) {
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Split());
  EXPECT_FALSE(s->Pick({"game.exe"}));
  EXPECT_FALSE(s->SplitStats());
  EXPECT_TRUE(s->PickedUDP().empty());
  EXPECT_TRUE(s->PickedUDPOf([](std::uint32_t) { return true; }).empty());
  std::size_t before = w.journal.Lines().size();
  EXPECT_TRUE(s->Follow({A("10.0.0.1")}));
  EXPECT_EQ(w.journal.Lines().size(), before);  // no route touched
  EXPECT_TRUE(s->Close(*Context::Background()));
}

TEST_F(SessionTest, CloseTearsDownInOrderOnce) {
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  w.failDisconnect = ServiceError(500, "http_500");
  auto r = s->Close(*Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(apiclient::Code(r.error()), "http_500");
  auto lines = w.journal.Lines();
  std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"disconnect", "iface close", "tunnel close", "tun close"}));
  EXPECT_TRUE(s->Close(*Context::Background()));  // the second call does nothing

  // Changes after the end leave the closed adapter alone.
  auto held = s->SetHold({A("10.0.0.1")});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Code(), Errc::Closed);
  auto refreshed = s->RefreshApps(*Context::Background(), {}, std::nullopt);
  ASSERT_FALSE(refreshed.New);
  EXPECT_EQ(refreshed.New.error().Code(), Errc::Closed);
  EXPECT_EQ(w.journal.Lines().size(), lines.size());
  s.reset();
  EXPECT_EQ(w.journal.Count("disconnect"), 1);
}

TEST_F(SessionTest, SetHold) {
  Options o = w.MakeOptions();
  o.Block = Ps({"10.0.1.0/24"});
  o.Hold = [] { return std::vector<IPAddr>{A("10.0.0.5"), A("10.0.0.9")}; };
  auto s = w.MustStart(o);
  ASSERT_TRUE(s);

  // The same addresses in another order change nothing.
  EXPECT_EQ(s->SetHold({A("10.0.0.9"), A("10.0.0.5")}), false);
  EXPECT_TRUE(w.iface->routes.empty());

  // An address outside every allowed prefix leaves the routes alone but is kept.
  EXPECT_EQ(s->SetHold({A("10.0.0.9"), A("10.0.0.5"), A("192.0.2.7")}), false);
  EXPECT_TRUE(w.iface->routes.empty());
  EXPECT_EQ(SessionPeek::Hold(*s).size(), 3u);

  // Releasing one changes the routes.
  EXPECT_EQ(s->SetHold({A("10.0.0.9")}), true);
  ASSERT_EQ(w.iface->routes.size(), 1u);
  EXPECT_EQ(w.iface->routes[0], routesOf(s->Response(), o.Block, {A("10.0.0.9")}));
  EXPECT_TRUE(s->Tunneled(A("10.0.0.5")));
  EXPECT_TRUE(s->Tunneled(A("::ffff:10.0.0.5")));
  EXPECT_FALSE(s->Tunneled(A("::ffff:10.0.0.9")));
  EXPECT_TRUE(s->Tunneled(A("10.0.1.3")));  // blocked prefixes go into the adapter too
  EXPECT_FALSE(s->Tunneled(A("10.0.2.1")));

  // A failed change keeps the old list.
  w.iface->failRoutes = Error(Errc::IO, "route: busy");
  auto r = s->SetHold({});
  ASSERT_FALSE(r);
  EXPECT_EQ(SessionPeek::Hold(*s), std::vector<IPAddr>{A("10.0.0.9")});
}

TEST_F(SessionTest, RefreshSameEdge) {
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  auto next = Reply("e1", "192.0.2.1:51820");
  next.AllowedIPs = Ps({"10.0.0.0/24", "10.5.0.0/16"});
  w.SetReplies({next});
  std::vector<apitypes::AppTarget> keep = {{"g", "eu", ""}};

  auto r = s->RefreshApps(*Context::Background(), keep, std::nullopt);
  ASSERT_TRUE(r.New) << r.New.error().Text();
  EXPECT_EQ(r.Old.AllowedIPs, Ps({"10.0.0.0/24"}));
  EXPECT_EQ(r.New->AllowedIPs, next.AllowedIPs);

  auto req = w.Requests().back();
  EXPECT_EQ(req.Mode, "game");
  EXPECT_TRUE(req.Refresh);
  EXPECT_EQ(req.Keep, keep);
  EXPECT_EQ(req.Apps, (std::vector<apitypes::AppTarget>{{"g", "eu", ""}}));  // absent: the session's list
  EXPECT_EQ(req.Probes, w.edges);

  EXPECT_EQ(w.tunnel->peers.size(), 1u);  // only the start's
  ASSERT_EQ(w.tunnel->allowed.size(), 1u);
  EXPECT_EQ(w.tunnel->allowed[0], next.AllowedIPs);
  EXPECT_TRUE(w.tunnel->copies.empty());
  ASSERT_EQ(w.iface->routes.size(), 1u);
  EXPECT_EQ(w.iface->routes[0], next.AllowedIPs);
  EXPECT_TRUE(s->Tunneled(A("10.5.1.1")));

  // A new relay reconfigures the copies alone; an empty list is stored as such.
  auto relayed = next;
  relayed.Tunnel.Relay = apitypes::RelayParams{"r1", "Riga", "p", AP("198.51.100.4:9000")};
  relayed.Tunnel.Antiloss = apitypes::AntilossParams{5};
  w.SetReplies({relayed});
  r = s->RefreshApps(*Context::Background(), {}, std::vector<apitypes::AppTarget>{});
  ASSERT_TRUE(r.New);
  ASSERT_EQ(w.tunnel->copies.size(), 1u);
  EXPECT_EQ(w.tunnel->copies[0].Antiloss->Relay.ToString(), "198.51.100.4:9000");
  EXPECT_EQ(w.tunnel->peers.size(), 1u);
  EXPECT_TRUE(s->Apps().empty());
}

// An IPv6 prefix in a reply is left out of the routes, with one log line
// for each new count, and the session starts.
TEST_F(SessionTest, PrefixesTheTunnelCannotCarryAreLeftOutAndCounted) {
  auto sink = std::make_shared<MemorySink>();
  Options o = w.MakeOptions();
  o.Log = Logger(sink, Level::Info);
  o.Block = Ps({"2001:db8:1::/48"});
  auto first = Reply("e1", "192.0.2.1:51820");
  first.AllowedIPs = Ps({"::/0", "10.0.0.0/24", "2001:db8::/32"});
  w.SetReplies({first});
  auto s = w.MustStart(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(w.startRoutes, Ps({"10.0.0.0/24"}));
  EXPECT_FALSE(s->Tunneled(A("2001:db8::1")));
  auto notes = [&] {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines())
      if (l.find("msg=\"routes: prefixes the IPv4 tunnel cannot carry are left out\"") != std::string::npos)
        out.push_back(std::string(TrimSpace(l.substr(l.find("allowed=")))));
    return out;
  };
  EXPECT_EQ(notes(), (std::vector<std::string>{"allowed=2 blocked=1"}));

  // The same reply again says nothing new; another count is logged.
  ASSERT_TRUE(s->RefreshApps(*Context::Background(), {}, std::nullopt).New);
  auto next = first;
  next.AllowedIPs = Ps({"::/0", "10.0.0.0/24"});
  w.SetReplies({next});
  ASSERT_TRUE(s->RefreshApps(*Context::Background(), {}, std::nullopt).New);
  EXPECT_EQ(notes(), (std::vector<std::string>{"allowed=2 blocked=1", "allowed=1 blocked=1"}));
  EXPECT_EQ(w.iface->routes.back(), Ps({"10.0.0.0/24"}));
}

TEST_F(SessionTest, RefreshNewEdge) {
  w.SetReplies({Reply("e1", "192.0.2.1:51820", 443)});
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  portHint = 1;
  w.SetReplies({Reply("e2", "192.0.2.2:51820", 443)});
  std::vector<apitypes::AppTarget> apps = {{"g", "us", ""}, {"discord", "", ""}};
  auto r = s->RefreshApps(*Context::Background(), {}, apps);
  ASSERT_TRUE(r.New);
  EXPECT_EQ(r.Old.Route.Edge, "e1");
  ASSERT_EQ(w.tunnel->peers.size(), 2u);
  EXPECT_EQ(w.tunnel->peers[1].Endpoint.ToString(), "192.0.2.2:443");  // started where the last answer came
  EXPECT_TRUE(w.tunnel->allowed.empty());
  EXPECT_EQ(s->Route().Edge, "e2");
  EXPECT_EQ(SessionPeek::Port(*s), 1u);
  EXPECT_EQ(SessionPeek::Tried(*s), 1u);
  EXPECT_EQ(s->Apps(), apps);
}

TEST_F(SessionTest, RefreshFailureChangesNothing) {
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  w.onConnect = [](const Context&, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
    return Fail(ServiceError(403, "account_blocked"));
  };
  auto r = s->RefreshApps(*Context::Background(), {}, std::vector<apitypes::AppTarget>{{"x", "", ""}});
  ASSERT_FALSE(r.New);
  EXPECT_EQ(apiclient::Code(r.New.error()), "account_blocked");
  EXPECT_EQ(r.Old.Route.Edge, "e1");
  EXPECT_EQ(s->Apps(), w.MakeOptions().Request.Apps);
  EXPECT_TRUE(w.iface->routes.empty());
  EXPECT_EQ(w.tunnel->peers.size(), 1u);

  // A reply the tunnel cannot carry out is refused before any change.
  w.onConnect = nullptr;
  auto bad = Reply("e2", "192.0.2.2:51820");
  bad.Tunnel.Peer.PersistentKeepalive = 70000;
  w.SetReplies({bad});
  r = s->RefreshApps(*Context::Background(), {}, std::nullopt);
  ASSERT_FALSE(r.New);
  EXPECT_EQ(r.New.error().Code(), Errc::Protocol);
  EXPECT_EQ(s->Route().Edge, "e1");
  EXPECT_TRUE(w.iface->routes.empty());
  EXPECT_EQ(w.tunnel->peers.size(), 1u);
}

// A refresh stopped during its measurement asks the service nothing.
TEST_F(SessionTest, ARefreshStoppedWhileMeasuringSendsNoConnect) {
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  w.onProbe = [cancel = cancel](const Context&) { cancel(); };
  auto r = s->RefreshApps(*ctx, {}, std::nullopt);
  ASSERT_FALSE(r.New);
  EXPECT_EQ(r.New.error().Code(), Errc::Cancelled) << r.New.error().Text();
  EXPECT_EQ(w.Requests().size(), 1u);
  EXPECT_EQ(s->Route().Edge, "e1");
}

// A refresh whose reply carries another tunnel address is not adopted: the
// adapter keeps its address, and a later failover compares with that one.
TEST_F(SessionTest, RefreshWithAnotherAddressIsNotAdopted) {
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  auto moved = Reply("e2", "192.0.2.2:51820");
  moved.Tunnel.Address = P("10.77.0.3/32");
  w.SetReplies({moved});
  auto r = s->RefreshApps(*Context::Background(), {}, std::nullopt);
  ASSERT_FALSE(r.New);
  EXPECT_TRUE(isReaddressed(r.New.error())) << r.New.error().Text();
  EXPECT_EQ(s->Response().Tunnel.Address, P("10.77.0.2/32"));
  EXPECT_EQ(s->Route().Edge, "e1");
  EXPECT_EQ(w.tunnel->peers.size(), 1u);
  EXPECT_TRUE(w.iface->routes.empty());

  // The same address on another edge is a plain refresh.
  w.SetReplies({Reply("e2", "192.0.2.2:51820")});
  r = s->RefreshApps(*Context::Background(), {}, std::nullopt);
  ASSERT_TRUE(r.New) << r.New.error().Text();
  EXPECT_EQ(s->Route().Edge, "e2");
}

// Close waits for a refresh in progress before it tells the service, so the
// refresh's connect request never comes after the disconnect.
TEST_F(SessionTest, CloseDisconnectsAfterARunningRefresh) {
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  w.onConnect = [&](const Context&, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    w.journal.Add("connect answered");
    return Reply("e1", "192.0.2.1:51820");
  };
  std::thread refresh([&] { (void)s->RefreshApps(*Context::Background(), {}, std::nullopt); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  std::thread closer([&] { EXPECT_TRUE(s->Close(*Context::Background())); });
  // Gives a Close that does not wait the time to tell the service first.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  refresh.join();
  closer.join();
  auto lines = w.journal.Lines();
  auto answered = std::find(lines.begin(), lines.end(), "connect answered");
  auto bye = std::find(lines.begin(), lines.end(), "disconnect");
  ASSERT_NE(bye, lines.end());
  EXPECT_LT(answered, bye);
  EXPECT_EQ(w.journal.Count("disconnect"), 1);
}

// Close keeps its own deadline behind a holder that does not let go: it
// cancels the holder, waits for it no longer than its context allows, and
// tells the service on a context that has not ended; the adapter goes once
// the holder is done.
TEST_F(SessionTest, CloseTellsTheServiceWithinItsDeadlineBehindAHolder) {
  enum class Holder { Refresh, FailoverConnect, Reregistration };
  for (Holder h : {Holder::Refresh, Holder::FailoverConnect, Holder::Reregistration}) {
    SCOPED_TRACE(static_cast<int>(h));
    World w;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false, sawEnd = false;
    auto hold = [&](const Context& ctx) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });  // ignores ctx, as a stuck call would
      sawEnd = ctx.Done();
      w.journal.Add("holder done");
    };
    std::atomic<int> calls{0};
    w.onConnect = [&](const Context& ctx, const apitypes::ConnectRequest&) -> Result<apitypes::ConnectResponse> {
      if (calls++ == 0) return Reply("e1", "192.0.2.1:51820");
      if (h == Holder::Reregistration) return Fail(ServiceError(401, "unauthorized"));
      hold(ctx);
      return Fail(ctx.Err());
    };
    Options o = w.MakeOptions();
    o.Reauth = [&](const Context& ctx) -> Result<void> {
      hold(ctx);
      return Fail(ctx.Err());
    };
    if (h != Holder::Refresh) w.Round(World::Lost(60));
    auto s = w.MustStart(o);
    ASSERT_TRUE(s);
    std::thread refresh;
    if (h == Holder::Refresh) refresh = std::thread([&] { (void)s->RefreshApps(*Context::Background(), {}, std::nullopt); });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
    }
    std::thread closer([&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
      (void)s->Close(*ctx);
      cancel();
    });
    EXPECT_TRUE(w.journal.Wait("disconnect")) << "Close never told the service";
    EXPECT_EQ(w.liveDisconnects.load(), 1);
    EXPECT_EQ(w.journal.Count("holder done"), 0);
    EXPECT_EQ(w.journal.Count("tunnel close"), 0) << "the device went under its holder";
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    closer.join();
    if (refresh.joinable()) refresh.join();
    EXPECT_TRUE(sawEnd) << "the holder was not cancelled";
    EXPECT_EQ(w.journal.Count("disconnect"), 1);
    EXPECT_EQ(w.journal.Count("tunnel close"), 1);
  }
}

// A refresh waits for the reconfiguration lock no longer than its context,
// and asks the service nothing then.
TEST_F(SessionTest, ARefreshBehindTheLockEndsWithItsContext) {
  auto s = w.MustStart(w.MakeOptions());
  ASSERT_TRUE(s);
  SessionPeek::Change(*s).lock();  // a failover that takes its time
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto done = std::async(std::launch::async, [&, c = ctx] { return s->RefreshApps(*c, {}, std::nullopt); });
  const bool inTime = done.wait_for(10s) == std::future_status::ready;
  SessionPeek::Change(*s).unlock();
  auto r = done.get();
  cancel();
  ASSERT_TRUE(inTime) << "the refresh waited past its deadline";
  ASSERT_FALSE(r.New);
  EXPECT_TRUE(r.New.error().Is(Errc::Timeout)) << r.New.error().Text();
  EXPECT_EQ(w.journal.Count("connect"), 1);
}

}  // namespace
}  // namespace velmo::session
