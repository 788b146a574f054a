/*
 * Exercises the simulator from scenario text up to live sockets. The lower layers are tested first
 * and directly: parsing and its refusals, the address plan, the choice of an edge, route targets
 * and path decoding. The service tests then hand requests straight to the service, with a fake
 * standing in for the edges, so they read answers, recorded requests and edge calls without a
 * server. The last group moves real datagrams, TCP bytes and pings; the gate tests use loopback,
 * while the TCP and ping echo servers run in a network namespace of their own and are skipped
 * where none can be made.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "connect.h"
#include "gate_linux.h"
#include "pathutil.h"
#include "pingecho_linux.h"
#include "probe/dial.h"
#include "probe/icmpecho.h"
#include "probe/run.h"
#include "scenario.h"
#include "service.h"
#include "tcpecho_linux.h"
#include "testing/netns.h"
#include "wg/protocol/keys.h"

namespace velmo::sim {
namespace {

using nlohmann::json;

// The two edges differ on purpose: a has an alternative port and b has none, so a switch from a to
// b also shows that field disappearing. Region eu holds one prefix and us two, which lets a test
// tell one region's routes from the whole game's.
const char* kTwoEdges = R"({
  "edges": [
    {"id": "a", "city": "A-town", "port": 51820, "alt_port": 51821},
    {"id": "b", "city": "B-town", "port": 51830}
  ],
  "games": [
    {"id": "g", "name": "Game", "regions": [
      {"id": "eu", "prefixes": ["198.19.1.0/24"], "servers": ["198.19.1.10:27015"]},
      {"id": "us", "prefixes": ["198.19.2.0/24", "198.19.3.0/24"]}
    ]}
  ]
})";

// Parses a scenario that is expected to be good. It returns a value, so it has to use EXPECT, as a
// fatal assertion needs a void function; after a failure the test goes on with an empty Scenario.
Scenario Must(std::string_view text) {
  auto s = ParseScenario(text);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : Scenario{};
}

// Names nothing but an edge id, so each value checked here is filled in by the parser. The exit
// name is derived from the id, a giving a-exit, and the edge takes the tunnel's gateway as its
// own.
TEST(Scenario, Defaults) {
  Scenario s = Must(R"({"edges":[{"id":"a"}]})");
  EXPECT_EQ(s.APIPort, 8080);
  EXPECT_EQ(s.Choice, "order");
  EXPECT_EQ(s.Tunnel.Pool.ToString(), "10.77.0.0/24");
  EXPECT_EQ(s.Tunnel.Gateway.ToString(), "10.77.0.1");
  EXPECT_EQ(s.Tunnel.MTU, 1380);
  EXPECT_EQ(s.Tunnel.ProbePort, 7001);
  EXPECT_EQ(s.Tunnel.PersistentKeepalive, 25);
  ASSERT_EQ(s.Edges.size(), 1u);
  EXPECT_EQ(s.Edges[0].Port, 51820);
  EXPECT_EQ(s.Edges[0].AltPort, 0);
  EXPECT_EQ(s.Edges[0].ProbePort, 7000);
  EXPECT_EQ(s.Edges[0].Exit, "a-exit");
  EXPECT_EQ(s.Edges[0].Gateway, s.Tunnel.Gateway);
  // A keepalive of 0 stays off.
  EXPECT_EQ(Must(R"({"tunnel":{"persistent_keepalive":0},"edges":[{"id":"a"}]})").Tunnel.PersistentKeepalive, 0);
}

// Each case pairs a scenario with a piece of the message it must cause. Matching the text, not
// just the failure, shows that the intended rule refused it and not an earlier one.
TEST(Scenario, Refused) {
  std::string key = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"edges":[]})", "at least one edge"},
      {R"({"edges":[{"id":"a"},{"id":"a"}]})", "edge a twice"},
      {R"({"edges":[{"id":"a","port":7000}]})", "probe port must differ"},
      {R"({"edges":[{"id":"a","alt_port":41820}]})", "the simulator's own"},
      {R"({"tunnel":{"pool":"198.18.5.0/24"},"edges":[{"id":"a"}]})", "overlaps the simulator's network"},
      {R"({"tunnel":{"gateway":"10.78.0.1"},"edges":[{"id":"a"}]})", "must be a host of the pool"},
      {R"({"tunnel":{"pool":"10.77.0.0/31"},"edges":[{"id":"a"}]})", "length 8 to 30"},
      {R"({"choice":"random","edges":[{"id":"a"}]})", "choice must be order or fastest"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","prefixes":["198.19.1.1/24"]}]}]})", "host bits"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","prefixes":["10.77.0.0/16"]}]}]})", "overlaps the tunnel pool"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","servers":["198.18.3.3:1"]}]}]})", "lies in the simulator's network"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","servers":["127.0.0.1:1"]}]}]})", "not a unicast address"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","servers":["198.19.1.1"]}]}]})", "servers"},
      {R"({"edges":[{"id":"a"}],"devices":[{"token":"t","public_key":"nope"}]})", "not a base64 key"},
      {Cat(R"({"edges":[{"id":"a"}],"devices":[{"token":"t","public_key":")", key, R"(","address":"10.77.0.1/24"}]})"),
       "must be a free host"},
      {R"({"edges":[{"id":"a"}],"script":[{"path":"/v1/connect","when":"later"}]})", "when must be"},
      {R"({"edges":[{"id":"a"}],"script":[{"path":"/v1/connect","status":200}]})", "no error status"},
      {R"({"edges":[{"id":"a"}],"script":[{"path":"/v1/connect","times":0}]})", "times must not be 0"},
      {R"({"edges":[{"id":"a"}],"script":[{"path":"/sim/gate"}]})", "must begin with /v1/"},
      {R"({"edges":[{"id":"a"}],"tunnel":{"obfuscation":{"jc":3,"jmin":50,"jmax":10}}})", "obfuscation"},
      {R"({"edges":[{"id":"a","obfuscation":{"jc":3,"jmin":50,"jmax":10}}]})", "edge a: obfuscation"},
      {R"({"edges":[{"id":"a"}],"internet":["198.18.7.7:80"]})", "internet: server 198.18.7.7:80 lies in the simulator's network"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","servers":["198.19.1.1:80"]}]}],"internet":["198.19.1.1:80"]})",
       "also a game server"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","direct_delay_ms":-1}]}]})",
       "g/r: echo delays must not be negative"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","direct_ping_loss_pct":101}]}]})",
       "g/r: direct_ping_ms must not be negative, direct_ping_loss_pct must lie in 0 to 100"},
      {R"({"edges":[{"id":"a"}],"games":[{"id":"g","regions":[{"id":"r","direct_ping_ms":-5}]}]})", "g/r: direct_ping_ms"},
      {R"({"edges":[{"id":"a"}],"home":{"gateway":"198.18.0.1"}})", "home gateway must lie outside"},
      {R"({"edges":[{"id":"a"}],"home":{"gateway":"10.77.0.9"}})", "home gateway must lie outside"},
      {R"({"edges":[{"id":"a"}],"home":{}})", "home gateway must be an IPv4 unicast address"},
      {R"({"edges":[{"id":"a"}],"home":{"gateway":"192.168.77.1","delay_ms":-2}})", "home delay_ms"},
      {R"({"edges":[{"id":"a"}],"home":{"gateway":"192.168.77.1","spike_every":10,"spike_ms":-1}})", "home spikes"},
  };
  for (const auto& c : cases) {
    auto s = ParseScenario(c.json);
    // Fatal, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << c.json << " gave " << s.error().Text();
  }
}

// Linux takes interface names of at most 15 characters, so the names are checked with a long
// prefix and the highest edge number, where they are longest.
TEST(Scenario, PlanNamesFitInterfaces) {
  Scenario s = Must(kTwoEdges);
  // Fills up to the limit with copies of edge a. The parser would refuse the repeated id, so the
  // list is grown after parsing and given directly to MakePlan.
  s.Edges.resize(kMaxEdges, s.Edges[0]);
  Plan p = MakePlan(s, "vs4194304");
  EXPECT_EQ(p.API.ToString(), "198.18.0.1:8080");
  const EdgePlan& last = p.Edges.back();
  EXPECT_EQ(last.Public.ToString(), "198.18.200.2");
  EXPECT_EQ(last.HubSide.ToString(), "198.18.200.1");
  for (const auto& n : {last.WGName, last.VethEdge, last.VethHub, p.VethClient, p.VethHub}) EXPECT_LE(n.size(), 15u) << n;
  // Keys are made for each edge separately; a shared one would let a client that was moved to
  // another edge go on without noticing the change of peer.
  EXPECT_NE(p.Edges[0].PublicKey, p.Edges[1].PublicKey);
}

// Builds a measurement with just a round trip time, the one metric these cases vary.
apitypes::EdgeProbe Probe(const std::string& edge, double rtt) {
  return apitypes::EdgeProbe{.Edge = edge, .Metrics = routing::Metrics{.RTTMs = rtt}};
}

// Shows the precedence between a forced edge, the edge the client asks for, its exclusions, the
// hidden set and the measurements. The expected value is an index into the scenario's edge list,
// and nullopt means that no edge can be given.
TEST(Connect, ChooseEdge) {
  Scenario s = Must(R"({"edges":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
  Scenario fastest = s;
  fastest.Choice = "fastest";
  using Req = apitypes::ConnectRequest;
  // With choice order, probes for c at 1 ms and b at 50 ms give b, index 1: a was not measured,
  // and b stands before c in the scenario however slow it is. With fastest, 30, 50 and 10 ms give
  // c, index 2. An asked edge that is also excluded falls back to the first one, while an unknown
  // forced edge gives nothing.
  struct Case {
    const char* name;
    const Scenario* sc;
    Req req;
    std::set<std::string> hidden;
    std::string forced;
    std::optional<std::size_t> want;
  } cases[] = {
      {"nothing measured: first", &s, Req{}, {}, "", 0},
      {"order: first measured", &s, Req{.Probes = {Probe("c", 1), Probe("b", 50)}}, {}, "", 1},
      {"fastest: lowest round trip", &fastest, Req{.Probes = {Probe("a", 30), Probe("b", 50), Probe("c", 10)}}, {}, "", 2},
      {"excluded edge skipped", &s, Req{.Probes = {Probe("a", 1), Probe("b", 2)}, .ExcludeEdges = {"a"}}, {}, "", 1},
      {"hidden edge skipped", &s, Req{}, {"a"}, "", 1},
      {"asked edge", &s, Req{.Edge = "c"}, {}, "", 2},
      {"asked edge excluded", &s, Req{.Edge = "c", .ExcludeEdges = {"c"}}, {}, "", 0},
      {"forced wins", &s, Req{.Edge = "a", .ExcludeEdges = {"b"}}, {}, "b", 1},
      {"forced unknown", &s, Req{}, {}, "zz", std::nullopt},
      {"all excluded", &s, Req{.ExcludeEdges = {"a", "b", "c"}}, {}, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseEdge(*c.sc, c.req, c.hidden, c.forced), c.want) << c.name;
}

// Keeps the order of the prefixes, so comparing the texts also checks the order in which routes
// are handed out.
std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ToString());
  return out;
}

// Checks how app targets become tunnel routes: one merged list for the tunnel and one list for
// each target, in the order the targets were given.
TEST(Connect, RouteTargets) {
  Scenario s = Must(kTwoEdges);
  IPAddr gw = s.Tunnel.Gateway;
  using T = apitypes::AppTarget;
  // The third target names the game without a region, so it stands for both regions and overlaps
  // the first target. The programs/split target belongs to no game of the scenario and must still
  // pass.
  auto r = RouteTargets(s, s.Edges[0], gw, {T{.Game = "g", .Region = "eu"}, T{.Game = "programs", .Region = "split"}, T{.Game = "g"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Texts(r->allowed), (std::vector<std::string>{"10.77.0.1/32", "198.19.1.0/24", "198.19.2.0/24", "198.19.3.0/24"}));
  ASSERT_EQ(r->apps.size(), 3u);
  EXPECT_EQ(Texts(r->apps[0].AllowedIPs), (std::vector<std::string>{"198.19.1.0/24"}));
  // A target without prefixes keeps its place in the list, so the answer's entries still line up
  // with the request's.
  EXPECT_TRUE(r->apps[1].AllowedIPs.empty());
  // Merging does not shorten a target's own list: this one has all three prefixes, though one is
  // already routed for the first target.
  EXPECT_EQ(r->apps[2].AllowedIPs.size(), 3u);
  EXPECT_EQ(r->apps[0].Path.Hops, (std::vector<std::string>{"a", "a-exit"}));

  // The gateway is not added again when an allowed prefix holds it.
  s.Tunnel.AllowedIPs = {*Prefix::Parse("10.77.0.0/24")};
  auto wide = RouteTargets(s, s.Edges[0], gw, {});
  ASSERT_TRUE(wide);
  EXPECT_EQ(Texts(wide->allowed), (std::vector<std::string>{"10.77.0.0/24"}));

  // One bad target fails the whole call, and the error carries the code and HTTP status the
  // service answers with.
  for (auto [target, code] : {std::pair{T{.Game = "nope"}, "unknown_game"}, std::pair{T{.Game = "g", .Region = "asia"}, "unknown_region"}}) {
    auto bad = RouteTargets(s, s.Edges[0], gw, {target});
    ASSERT_FALSE(bad);
    ASSERT_NE(bad.error().Find<APIError>(), nullptr);
    EXPECT_EQ(bad.error().Find<APIError>()->code, code);
    EXPECT_EQ(bad.error().Find<APIError>()->status, 404);
  }
}

// Segments are split before they are unescaped, so a%2Fb stays one segment and becomes a/b; the
// other order would make two. A cut-off escape such as %2 is kept as it stands. In queries a plus
// is a space and %2B a plus, and a key without a value gives an empty text where a missing key
// gives nullopt.
TEST(PathUtil, SegmentsAndQuery) {
  EXPECT_EQ(PathSegments("/v1/games/a%2Fb%20c/rules"), (std::vector<std::string>{"v1", "games", "a/b c", "rules"}));
  EXPECT_EQ(PathSegments("/v1/x%2"), (std::vector<std::string>{"v1", "x%2"}));
  EXPECT_EQ(QueryValue("email=a%2Bb%40c.d&x=1", "email"), "a+b@c.d");
  EXPECT_EQ(QueryValue("q=a+b", "q"), "a b");
  EXPECT_EQ(QueryValue("since=5", "version"), std::nullopt);
  EXPECT_EQ(QueryValue("flag", "flag"), "");
}

// Stands in for the edges: each call succeeds and leaves a trace the tests compare. No gate exists
// behind it, so Gates has no counters to give.
class FakeEdges final : public Edges {
 public:
  Result<void> AllowDevice(const std::string& key, const Prefix& address) override {
    allowed.emplace_back(key, address);
    return Ok();
  }
  Result<void> Silence(std::size_t edge, Part part, bool silent) override {
    // Written as edge index, part and state, for example 1:alt_port:true, so one list of strings
    // shows the calls and their order.
    silenced.push_back(Cat(edge, ":", PartName(part), ":", silent));
    return Ok();
  }
  Result<void> RelayTo(std::size_t edge) override {
    relay = static_cast<long>(edge);
    return Ok();
  }
  std::vector<GateStats> Gates() override { return {}; }
  void Mark() override { ++marks; }

  std::vector<std::pair<std::string, Prefix>> allowed;
  std::vector<std::string> silenced;
  // Stays -1 until the service points the relay at an edge, which keeps "never called" apart from
  // edge 0.
  long relay = -1;
  int marks = 0;
};

// Holds the scenario, the plan and the fakes, and builds the service from them on first use. A
// test therefore changes sc or plan before its first Call, Register or Connect; a later change has
// no effect until the service is built again.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc = Must(kTwoEdges);
    plan = MakePlan(sc, "vs1");
  }
  // The service takes the scenario and the plan by value but keeps the address of edges and a
  // reference to clock, so the fakes stay readable from the test while sc is only a template.
  Service& Svc() {
    if (!svc) {
      svc = std::make_unique<Service>(sc, plan, &edges, clock, [this](const std::string& l) { lines.push_back(l); });
      EXPECT_TRUE(svc->Init());
    }
    return *svc;
  }
  // Does the server's part of taking a request apart: the text after the first question mark
  // becomes the query, and Handle sees the path without it. An empty token means that no token was
  // sent, which is not the same as sending a wrong one.
  Answer Call(const std::string& method, const std::string& path, const std::string& token = "", const std::string& body = "") {
    Request r{.method = method, .path = path, .has_token = !token.empty(), .token = token, .body = body};
    if (auto q = path.find('?'); q != std::string::npos) {
      r.path = path.substr(0, q);
      r.query = path.substr(q + 1);
    }
    return Svc().Handle(r);
  }
  // Registers a fresh device; gives its token.
  std::string Register(const std::string& key) {
    Answer a = Call("POST", "/v1/devices", "account", json{{"public_key", key}, {"name", "pc"}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    // An answer without a token gives an empty string, which Call would then send as no token at
    // all.
    return json::parse(a.body).value("token", "");
  }
  // Checks the status and gives the parsed answer, so that error codes can be read in the same
  // expression. A body that is not JSON gives a discarded value instead of an exception here.
  json Connect(const std::string& token, const json& req, int want = 200) {
    Answer a = Call("POST", "/v1/connect", token, req.dump());
    EXPECT_EQ(a.status, want) << a.body;
    return json::parse(a.body, nullptr, false);
  }

  // Members are destroyed in reverse order, so svc, declared after edges, clock and lines, goes
  // before the things it refers to. Keep it below them.
  Scenario sc;
  Plan plan;
  FakeEdges edges;
  FakeClock clock;
  std::vector<std::string> lines;
  std::unique_ptr<Service> svc;
  std::string key = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
};

// Walks one device through its life: registration, a normal connect, a failover and a disconnect,
// with the refusals in between.
TEST_F(ServiceTest, RegisterAndConnect) {
  std::string token = Register(key);
  ASSERT_EQ(edges.allowed.size(), 1u);
  EXPECT_EQ(edges.allowed[0].second.ToString(), "10.77.0.2/24");
  // The same key again keeps its device and address, with a new token that
  // works beside the old one.
  std::string again = Register(key);
  EXPECT_NE(again, token);
  // The second registration gave a new token but must not let the device into the edges again, so
  // the count stays at 1.
  EXPECT_EQ(edges.allowed.size(), 1u);

  // A missing token and an unknown one are refused alike.
  EXPECT_EQ(Connect("", {{"mode", "game"}}, 401)["error"]["code"], "unauthorized");
  EXPECT_EQ(Connect("bogus", {{"mode", "game"}}, 401)["error"]["code"], "unauthorized");

  json a = Connect(again, {{"mode", "game"}, {"game", "g"}, {"region", "eu"}, {"hold", true}});
  EXPECT_EQ(a["tunnel"]["address"], "10.77.0.2/24");
  EXPECT_EQ(a["tunnel"]["gateway"], "10.77.0.1");
  EXPECT_EQ(a["tunnel"]["probe_port"], 7001);
  EXPECT_EQ(a["tunnel"]["mtu"], 1380);
  EXPECT_EQ(a["tunnel"]["peer"]["public_key"], wg::KeyToBase64(plan.Edges[0].PublicKey));
  EXPECT_EQ(a["tunnel"]["peer"]["endpoint"], "198.18.1.2:51820");
  EXPECT_EQ(a["tunnel"]["peer"]["alt_port"], 51821);
  EXPECT_EQ(a["tunnel"]["peer"]["persistent_keepalive"], 25);
  EXPECT_FALSE(a["tunnel"].contains("obfuscation"));
  EXPECT_FALSE(a["tunnel"].contains("relay"));
  // Two strings in braces make a JSON array here; an object would need pairs. The routes are those
  // of region eu alone, behind the gateway.
  EXPECT_EQ(a["allowed_ips"], json({"10.77.0.1/32", "198.19.1.0/24"}));
  EXPECT_EQ(a["route"]["edge"], "a");
  EXPECT_EQ(a["route"]["exit"], "a-exit");

  // A failover excludes the silent edge and gets the other one, whose peer
  // has no alternative port.
  json f = Connect(again, {{"mode", "game"}, {"game", "g"}, {"region", "eu"}, {"exclude_edges", {"a"}}});
  EXPECT_EQ(f["route"]["edge"], "b");
  EXPECT_EQ(f["tunnel"]["peer"]["endpoint"], "198.18.2.2:51830");
  EXPECT_FALSE(f["tunnel"]["peer"].contains("alt_port"));
  EXPECT_EQ(f["tunnel"]["peer"]["public_key"], wg::KeyToBase64(plan.Edges[1].PublicKey));
  EXPECT_FALSE(f["tunnel"].contains("obfuscation"));

  EXPECT_EQ(Connect(again, {{"mode", "game"}, {"game", "x"}}, 404)["error"]["code"], "unknown_game");
  // Excluding both edges leaves nothing to choose, which is 503 no_edge and not a client error.
  EXPECT_EQ(Connect(again, {{"mode", "game"}, {"exclude_edges", {"a", "b"}}}, 503)["error"]["code"], "no_edge");
  EXPECT_EQ(Call("POST", "/v1/disconnect", again).status, 204);
  EXPECT_EQ(Call("POST", "/v1/disconnect").status, 401);
}

// Each request takes the first entry in the queue that matches its path and kind. An entry that
// does not match stays where it is and does not hold up those behind it.
TEST_F(ServiceTest, ScriptsTakeTheirRequestsInOrder) {
  // Set before Register, because that call builds the service from sc. A times of -1 does not run
  // out; the entries without one serve a single request.
  sc.Script = {ScriptEntry{.Path = "/v1/connect", .When = "failover", .Status = 401, .Code = "unauthorized"},
               ScriptEntry{.Path = "/v1/connect", .When = "failover", .Readdress = *Prefix::Parse("10.77.0.9/24")},
               ScriptEntry{.Path = "/v1/connect", .When = "start", .Status = 403, .Code = "account_blocked", .Times = 2},
               ScriptEntry{.Path = "/v1/edges", .DelayMs = 1500, .Times = -1}};
  std::string token = Register(key);
  json failover = {{"mode", "game"}, {"exclude_edges", {"a"}}};
  json start = {{"mode", "game"}};
  // The start entries do not take failovers, and the failover ones no starts.
  EXPECT_EQ(Connect(token, failover, 401)["error"]["code"], "unauthorized");
  // The first of the start entry's two uses. Both failover entries stand before it in the queue,
  // and one of them is still waiting, yet the start passes it by.
  EXPECT_EQ(Connect(token, start, 403)["error"]["code"], "account_blocked");
  json re = Connect(token, failover);
  EXPECT_EQ(re["tunnel"]["address"], "10.77.0.9/24");
  EXPECT_EQ(re["route"]["edge"], "b");
  // Only that answer was readdressed.
  EXPECT_EQ(Connect(token, failover)["tunnel"]["address"], "10.77.0.2/24");
  EXPECT_EQ(Connect(token, start, 403)["error"]["code"], "account_blocked");
  // The start entry was used twice by now, so the normal choice is back and gives edge a.
  EXPECT_EQ(Connect(token, start)["route"]["edge"], "a");
  // A refresh is neither a start nor a failover.
  EXPECT_EQ(Connect(token, {{"mode", "game"}, {"refresh", true}})["route"]["edge"], "a");

  for (int i = 0; i < 2; ++i) {
    Answer slow = Call("GET", "/v1/edges");
    EXPECT_EQ(slow.status, 200);
    // The wait is part of the answer, so the test reads it and does not sit through it.
    EXPECT_EQ(slow.delay, std::chrono::milliseconds(1500));
  }

  // Scripts added at run time queue behind; an error without code gets one.
  Answer q = Call("POST", "/sim/script", "", R"([{"path":"/v1/disconnect","status":502}])");
  EXPECT_EQ(q.status, 200) << q.body;
  Answer d = Call("POST", "/v1/disconnect", token);
  EXPECT_EQ(d.status, 502);
  // The script named no code, so the status is turned into one: 502 gives http_502.
  EXPECT_EQ(json::parse(d.body)["error"]["code"], "http_502");
  // The added entry counted for one request; the next disconnect is answered normally.
  EXPECT_EQ(Call("POST", "/v1/disconnect", token).status, 204);
  EXPECT_EQ(Call("POST", "/sim/script", "", R"({"path":"/v1/connect","when":"soon"})").status, 400);
}

// Follows the same three requests through the three places they appear: the Requests call, the
// JSON lines given to the callback and GET /sim/requests.
TEST_F(ServiceTest, RecordsEveryRequest) {
  std::string token = Register(key);
  Connect(token, {{"mode", "game"}, {"game", "g"}});
  Call("GET", "/v1/games/g/rules?version=1");
  Call("GET", "/sim/info");  // control calls are not recorded

  auto all = Svc().Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, "/v1/devices");
  EXPECT_EQ(all[0].token, "account");
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].token, token);
  EXPECT_EQ(json::parse(all[1].body)["game"], "g");
  EXPECT_EQ(all[1].status, 200);
  EXPECT_EQ(all[2].query, "version=1");
  // The client's version is still current, so the rules are answered with 304. The record holds
  // the status that was really sent, not a general success.
  EXPECT_EQ(all[2].status, 304);
  // The bound is exclusive: of the numbers 1, 2 and 3, since=2 leaves just 3, so a reader can pass
  // the last number it saw.
  EXPECT_EQ(Svc().Requests(2).size(), 1u);

  ASSERT_EQ(lines.size(), 3u);
  json l = json::parse(lines[1]);
  EXPECT_EQ(l["seq"], 2);
  EXPECT_EQ(l["token"], token);
  EXPECT_EQ(l["body"]["game"], "g");  // JSON bodies stay JSON
  // The rules were fetched without a token, which the line shows as null and not as an empty
  // string.
  EXPECT_TRUE(json::parse(lines[2])["token"].is_null());

  Answer list = Call("GET", "/sim/requests?since=1");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body).size(), 2u);
}

// The icon value in the catalogue is also the version in the picture's address, so a request with
// another version must find nothing.
TEST_F(ServiceTest, CatalogueAndPictures) {
  sc.Games.at(0).Icon = "0a1b2c3d";
  const std::string id = sc.Games.at(0).ID;
  Answer list = Call("GET", "/v1/games?catalog=1");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body).at(0).value("icon", ""), "0a1b2c3d");
  Answer pic = Call("GET", "/v1/games/" + id + "/icon?v=0a1b2c3d");
  EXPECT_EQ(pic.status, 200);
  // These eight bytes open every PNG file.
  EXPECT_TRUE(pic.body.starts_with("\x89PNG\r\n\x1a\n"));
  // With SIM_PICTURE_OUT set to a path, the picture is also written there for viewing; the outcome
  // of the test does not depend on it.
  if (const char* out = std::getenv("SIM_PICTURE_OUT")) std::ofstream(out, std::ios::binary) << pic.body;
  EXPECT_EQ(Call("GET", "/v1/games/" + id + "/icon?v=ffffffff").status, 404);
  EXPECT_EQ(Call("GET", "/v1/games/nope/icon?v=0a1b2c3d").status, 404);
}

TEST_F(ServiceTest, DelayedRegionsArePingedByUDPEcho) {
  // The kernel answers ICMP at once; a region with programmed echo delays
  // names its server's delayed UDP echo as its probe target.
  json rules = json::parse(Call("GET", "/v1/games/g/rules").body);
  EXPECT_EQ(rules["regions"][0]["probes"], json::parse(R"([{"address":"198.19.1.10","method":"icmp"}])"));
  // The running service has its own copy of the scenario, so it must be dropped for the new delay
  // to count. The next Call builds another.
  svc.reset();
  sc.Games.at(0).Regions.at(0).TunnelDelayMs = 20;
  rules = json::parse(Call("GET", "/v1/games/g/rules").body);
  EXPECT_EQ(rules["regions"][0]["probes"], json::parse(R"([{"address":"198.19.1.10:27015","method":"udp-echo"}])"));
}

// Checks that the control calls turn names into edge indexes and parts, and refuse what they
// cannot resolve.
TEST_F(ServiceTest, GatesAndEdges) {
  Answer a = Call("POST", "/sim/gate", "", R"({"edge":"b","part":"alt_port","silent":true})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(json::parse(a.body).contains("at_ns"));
  EXPECT_EQ(Call("POST", "/sim/gate", "", R"({"edge":"a","silent":false})").status, 200);
  // Without a part the call covers all four, in the order of the enum. Edge b is index 1 and a is
  // index 0.
  EXPECT_EQ(edges.silenced, (std::vector<std::string>{"1:alt_port:true", "0:endpoint:false", "0:alt_port:false", "0:probe:false", "0:gateway:false"}));
  // One mark for each accepted gate call, so reply times are counted from the last change.
  EXPECT_EQ(edges.marks, 2);
  EXPECT_EQ(Call("POST", "/sim/gate", "", R"({"edge":"zz","silent":true})").status, 404);
  EXPECT_EQ(Call("POST", "/sim/gate", "", R"({"edge":"a","part":"wall","silent":true})").status, 400);
  // The state has no default: a gate call that leaves out silent is refused.
  EXPECT_EQ(Call("POST", "/sim/gate", "", R"({"edge":"a"})").status, 400);

  // A hidden edge leaves the list and the choice.
  EXPECT_EQ(Call("POST", "/sim/edge", "", R"({"edge":"a","listed":false})").status, 200);
  json list = json::parse(Call("GET", "/v1/edges").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "b");
  EXPECT_EQ(list[0]["endpoint"], "198.18.2.2:51830");
  EXPECT_EQ(list[0]["probe"], "198.18.2.2:7000");
  EXPECT_EQ(Connect(Register(key), {{"mode", "game"}})["route"]["edge"], "b");
  EXPECT_EQ(Call("POST", "/sim/reset", "", "{}").status, 200);
  // The reset brought the hidden edge back into the list.
  EXPECT_EQ(json::parse(Call("GET", "/v1/edges").body).size(), 2u);
}

// Edge a has no setting of its own and takes the tunnel's. Edge b has an empty one, which
// overrides the tunnel's and leaves the field out of the answer; unset would have meant
// inheriting.
TEST_F(ServiceTest, ObfuscationPerEdge) {
  sc.Tunnel.Obfuscation = awg::Params{.Jc = 3, .Jmin = 40, .Jmax = 60, .H1 = "100"};
  sc.Edges[1].Obfuscation = awg::Params{};  // b speaks plain WireGuard
  std::string token = Register(key);
  json a = Connect(token, {{"mode", "game"}});
  EXPECT_EQ(a["tunnel"]["obfuscation"], json::parse(R"({"jc":3,"jmin":40,"jmax":60,"h1":"100"})"));
  json b = Connect(token, {{"mode", "game"}, {"exclude_edges", {"a"}}});
  EXPECT_FALSE(b["tunnel"].contains("obfuscation"));
}

TEST_F(ServiceTest, RelayAndSignIn) {
  sc.Tunnel.Relay = RelaySpec{.Node = "r1", .City = "Riga", .Port = 9000};
  sc.Tunnel.Antiloss = apitypes::AntilossParams{.DelayMs = 4};
  // The relay's address is part of the plan, so the plan made in SetUp, before the relay was
  // added, has to be replaced.
  plan = MakePlan(sc, "vs1");
  Answer bad = Call("POST", "/v1/auth/login", "", json{{"email", "a@b.c"}, {"code", "000000"}}.dump());
  EXPECT_EQ(json::parse(bad.body)["error"]["code"], "code_invalid");
  // With a public key in the request, signing in also registers the device, so the token in the
  // answer can be used to connect without a call to /v1/devices.
  Answer in = Call("POST", "/v1/auth/login", "", json{{"email", "a@b.c"}, {"code", "123456"}, {"public_key", key}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  json login = json::parse(in.body);
  EXPECT_EQ(login["account"]["email"], "a@b.c");
  std::string token = login["device"]["token"];
  json a = Connect(token, {{"mode", "game"}, {"exclude_edges", {"a"}}});
  EXPECT_EQ(a["tunnel"]["relay"]["node"], "r1");
  EXPECT_EQ(a["tunnel"]["relay"]["endpoint"], "198.18.250.1:9000");
  EXPECT_EQ(a["tunnel"]["antiloss"]["delay_ms"], 4);
  // The client talks to the relay, so the relay has to be pointed at the chosen edge: a is
  // excluded, which leaves b, index 1.
  EXPECT_EQ(edges.relay, 1);
}

// A UDP socket on loopback that answers every datagram with the same bytes.
class Echo {
 public:
  // Binds to port 0 and reads back the number the kernel chose, before the thread starts, so Port
  // is valid as soon as the object exists.
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The wait ends after 50 ms at the latest, so the loop sees stop_ soon even when nothing
        // arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The thread is joined before the socket is closed; closed earlier, its number could be reused
  // while the thread still polls it.
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP port of loopback that was free a moment ago.
std::uint16_t FreePort() {
  // Nothing holds the port once this socket is closed, so the caller should bind it right away.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Sends one datagram to the gate and waits a little for the answer.
bool Through(int fd, std::uint16_t port, const std::string& msg, Duration wait = std::chrono::milliseconds(300)) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())) <= 0) return false;
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n == static_cast<ssize_t>(msg.size()) && std::memcmp(buf, msg.data(), msg.size()) == 0;
}

// Runs one set of sockets through a gate's states in turn. The counters add up over the whole
// test, so a datagram added early changes the numbers expected later.
TEST(Gate, PassesSilencesAndDelays) {
  Echo echo;
  auto loop = GateLoop::Start("");
  ASSERT_TRUE(loop) << loop.error().Text();
  AddrPort lo(IPAddr::V4(127, 0, 0, 1), 0);
  std::uint16_t front = FreePort();
  auto g = (*loop)->Add(AddrPort(lo.Addr(), front), AddrPort(lo.Addr(), echo.Port()), Duration::zero());
  ASSERT_TRUE(g) << g.error().Text();

  int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(Through(a, front, "one"));
  EXPECT_TRUE(Through(b, front, "two"));  // each sender has a flow of its own
  (*loop)->Mark();
  // The mark forgets the time of the first reply but not the counts: forwarded and replies are
  // still 2 below.
  EXPECT_EQ((*loop)->Counters(*g).first_reply_ns, 0);

  (*loop)->SetSilent(*g, true);
  EXPECT_FALSE(Through(a, front, "three"));
  GateCounters c = (*loop)->Counters(*g);
  EXPECT_TRUE(c.silent);
  EXPECT_EQ(c.forwarded, 2u);
  EXPECT_EQ(c.replies, 2u);
  EXPECT_EQ(c.dropped, 1u);
  // Still 0, because "three" was dropped and no reply has passed since the mark.
  EXPECT_EQ(c.first_reply_ns, 0);

  (*loop)->SetSilent(*g, false);
  EXPECT_TRUE(Through(a, front, "four"));
  c = (*loop)->Counters(*g);
  EXPECT_GT(c.first_reply_ns, 0);
  EXPECT_GE(c.last_reply_ns, c.first_reply_ns);

  // A delayed gate holds datagrams back but passes them in order.
  std::uint16_t later = FreePort();
  auto slow = (*loop)->Add(AddrPort(lo.Addr(), later), AddrPort(lo.Addr(), echo.Port()), std::chrono::milliseconds(150));
  ASSERT_TRUE(slow) << slow.error().Text();
  auto t0 = std::chrono::steady_clock::now();
  // Waiting 60 ms is too short for a gate that holds back 150 ms. The datagram is not lost: its
  // answer arrives later on the same socket and is collected below.
  EXPECT_FALSE(Through(a, later, "five", std::chrono::milliseconds(60)));
  char buf[64];
  pollfd p{a, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(a, buf, sizeof buf, 0), 4);
  // The bound is 10 ms below the configured 150 ms, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));

  // A sink gate injects into the first gate as if the sender had sent there:
  // the answer comes back from that gate's front, through the sender's own flow.
  std::uint16_t relay = FreePort();
  // The sink hands over the sender's address with the datagram, and Inject needs it to find that
  // sender's flow.
  auto sink = (*loop)->AddSink(AddrPort(lo.Addr(), relay), [&](const AddrPort& from, std::vector<std::uint8_t> d) {
    (*loop)->Inject({*g}, from, std::move(d));
  });
  ASSERT_TRUE(sink) << sink.error().Text();
  // Counts forwarded datagrams, not flows. It is 3 here, from "one", "two" and "four"; "three" was
  // dropped, and "five" went through the other gate.
  std::uint64_t flows_before = (*loop)->Counters(*g).forwarded;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay);
  ::sendto(b, "six", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd pb{b, POLLIN, 0};
  ASSERT_EQ(::poll(&pb, 1, 2000), 1);
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  EXPECT_EQ(::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 3);
  // The sender wrote to the relay's port but is answered from the gate's front, which shows that
  // the answer did not go back through the sink.
  EXPECT_EQ(ntohs(from.sin_port), front);
  EXPECT_EQ((*loop)->Counters(*g).forwarded, flows_before + 1);
  EXPECT_EQ((*loop)->Counters(*sink).forwarded, 1u);
  ::close(a);
  ::close(b);
}

// Each connection first hears where it came from, then gets back every byte,
// also the ones sent just before its half-close.
TEST(TCPEcho, TellsThePeerAndEchoes) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  auto ns = testing::Netns::Create(testing::UniqueName("tce"));
  ASSERT_TRUE(ns) << ns.error().Text();
  ASSERT_TRUE((*ns)->RunOk({"ip", "link", "set", "lo", "up"}));
  ASSERT_TRUE((*ns)->RunOk({"ip", "addr", "add", "198.19.7.1/32", "dev", "lo"}));
  AddrPort at(IPAddr::V4(198, 19, 7, 1), 9000);
  auto echo = TCPEcho::Start(**ns, {at});
  ASSERT_TRUE(echo) << echo.error().Text();
  // 3 MiB is meant to exceed what the socket buffers hold, so the echo has to read and write at
  // the same time to get through.
  std::string got, sent(3 << 20, 'x');
  // The pattern repeats every 23 letters, which does not divide a block of 65536: the remainder is
  // 9, so the first block starts with a and the second with j. Blocks that changed places would be
  // noticed.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  std::uint16_t local = 0;
  auto r = (*ns)->Do([&] {
    // A socket belongs to the namespace it is created in, so it is made inside Do.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(at.Port());
    to.sin_addr.s_addr = htonl(at.Addr().As4());
    // A fatal assertion leaves just this lambda. The test still stops later, because got is then
    // empty and too short for the first line.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    local = ntohs(me.sin_port);
    // Sending has a thread of its own while this one reads. On one thread both sides could end up
    // waiting with full buffers.
    std::thread writer([&] {
      for (std::size_t off = 0; off < sent.size();) {
        // With MSG_NOSIGNAL a closed connection gives an error here and not a SIGPIPE, which would
        // end the whole test program.
        ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    char buf[65536];
    // Reads until the server closes its side, so bytes still on their way after the half-close are
    // counted too.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    ::close(fd);
  });
  ASSERT_TRUE(r) << r.error().Text();
  std::string line = Cat("198.19.7.1:", local, "\n");
  ASSERT_GE(got.size(), line.size());
  EXPECT_EQ(got.substr(0, line.size()), line);
  EXPECT_EQ(got.size() - line.size(), sent.size());
  // Compared as a truth value, so a failure does not print megabytes of text.
  EXPECT_TRUE(got.substr(line.size()) == sent);
  EXPECT_EQ((*echo)->Accepted(), 1u);
}

// The losses of a path come spread evenly, in the configured share.
TEST(PingEcho, LosesItsShare) {
  struct Case {
    double pct;
    int lost;  // of 200 requests
  } cases[] = {{0, 0}, {1.5, 3}, {2, 4}, {10, 20}, {33.3, 66}, {100, 200}};
  for (const auto& c : cases) {
    int lost = 0, run = 0, longest = 0;
    for (std::uint64_t n = 0; n < 200; ++n) {
      bool l = PingLost(n, c.pct);
      lost += l;
      run = l ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_EQ(lost, c.lost) << c.pct;
    // An even spread can keep losses apart up to one in two. Above that neighbours are
    // unavoidable, and at 100 percent the run is all 200.
    if (c.pct <= 50) {
      EXPECT_LE(longest, 1) << c.pct;  // never two in a row
    }
  }
}

// The slowed address answers the program's own ICMP measurement no sooner
// than its delay and loses its share; another address of the namespace, which
// the kernel no longer answers, is answered every time.
TEST(PingEcho, SlowsOnlyItsAddresses) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  auto ns = testing::Netns::Create(testing::UniqueName("pe"));
  ASSERT_TRUE(ns) << ns.error().Text();
  const IPAddr slow = IPAddr::V4(198, 19, 7, 1), other = IPAddr::V4(198, 19, 7, 2);
  for (const auto& a : {slow, other}) ASSERT_TRUE((*ns)->RunOk({"ip", "addr", "add", Cat(a, "/32"), "dev", "lo"}));
  // Only the slow address is given a path. The other is answered by the same server, without delay
  // or loss.
  auto echo = PingEcho::Start(**ns, {{slow, PingPath{.Delay = std::chrono::milliseconds(30), .LossPct = 10}}});
  ASSERT_TRUE(echo) << echo.error().Text();

  struct Case {
    IPAddr to;
    int lost;
    double min_ms;
  } cases[] = {{slow, 10, 30}, {other, 0, 0}};
  for (const auto& c : cases) {
    probe::Summary sum;
    auto r = (*ns)->Do([&] {
      auto conn = probe::DialICMPFrom(c.to);
      ASSERT_TRUE(conn) << conn.error().Text();
      auto p = probe::NewICMPEcho(std::move(*conn), false, 56);
      ASSERT_TRUE(p) << p.error().Text();
      auto [s, run] = probe::Measure(*Context::Background(), **p, nullptr,
                                     probe::RunConfig{.Interval = std::chrono::milliseconds(5), .Count = 100,
                                                      .Timeout = std::chrono::seconds(2)});
      EXPECT_TRUE(run) << run.error().Text();
      sum = s;
    });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(sum.Sent, 100) << c.to.ToString();
    EXPECT_EQ(sum.Sent - sum.Received, c.lost) << c.to.ToString();
    EXPECT_GE(sum.MinMs, c.min_ms) << c.to.ToString();
  }
  EXPECT_EQ((*echo)->Lost(), 10u);
  // The server's counts cover both runs: 90 answers for the slow address and 100 for the other.
  EXPECT_EQ((*echo)->Answered(), 190u);
}

}  // namespace
}  // namespace velmo::sim
