// Edge and direct-path measurement over real sockets inside network
// namespaces, with velmo-echo as the edges' echo service and a scripted
// HTTP exchange as the service's API.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "apiclient/http.h"
#include "base/strings.h"
#include "probe/testnet_linux.h"
#include "session/measure.h"

namespace velmo::session {
namespace {

// No name lookup is needed for this host: requests end in ScriptedAPI, whose Do cuts this prefix
// off by its length to get the path.
constexpr const char* kBase = "http://api.test";

// Answers by path; records the paths asked.
class ScriptedAPI final : public apiclient::HTTPTransport {
 public:
  // Sets or replaces the answer of a path, so a test can change what the same client gets between
  // two calls. The path is matched whole: with a query string it would be another path.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_[path] = apiclient::HTTPResponse{status, std::move(body), false};
  }
  // Returns a copy made under the lock, so the caller can walk it while further requests come in.
  std::vector<std::string> Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }
  // Notes the path before looking it up, so Asked also lists requests without a scripted answer.
  // Those get a 404 with an error record, as game f does below, not a transport failure. The lock
  // covers the whole call, as requests may come from several threads.
  Result<apiclient::HTTPResponse> Do(const Context&, const apiclient::HTTPRequest& req) override {
    std::lock_guard lk(mu_);
    // The prefix is cut by length and not compared; a URL shorter than kBase would make substr
    // throw.
    std::string path = req.url.substr(std::string(kBase).size());
    asked_.push_back(path);
    if (auto it = answers_.find(path); it != answers_.end()) return it->second;
    return apiclient::HTTPResponse{404, R"({"error":{"code":"not_found","message":"no such thing"}})", false};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, apiclient::HTTPResponse> answers_;
  std::vector<std::string> asked_;
};

// http must stay declared before client: members are initialised in that order, and the client is
// built with it. The test keeps its own share of the transport to script answers and read the
// requests afterwards.
struct API {
  std::shared_ptr<ScriptedAPI> http = std::make_shared<ScriptedAPI>();
  apiclient::Client client{kBase, "", apiclient::ClientOptions{.http = http, .fallback_dns = {}}};
};

// Reduces a result to one string, so that a table can hold successes and failures in the same
// column. The VPN error gets a short name; other errors show their full text.
std::string Outcome(const Result<routing::Metrics>& r) {
  if (r) return "metrics";
  if (IsLocalVPN(r.error())) return "local vpn";
  return r.error().Text();
}

TEST(MeasureEdgeNet, EchoesAndLoss) {
  testnet::Net net("sme");
  ASSERT_TRUE(net.Ok()) << net.Why();
  // With 25 echoes, drop-every=12 loses two; one is forgiven, which leaves 1/25 = 4 per cent.
  // drop-every=25 loses one, which leaves 0.
  ASSERT_TRUE(net.StartEcho({"--udp", "10.77.0.2:7000,delay=3ms", "--udp", "10.77.0.2:7001,drop-every=12", "--udp",
                             "10.77.0.2:7002,drop-every=25", "--udp", "10.77.0.2:7003,silent", "--udp",
                             "[fd77::2]:7000,observed"}));
  struct Case {
    const char* addr;
    const char* want;
    double loss;
  } cases[] = {
      {"10.77.0.2:7000", "metrics", 0},
      {"10.77.0.2:7001", "metrics", 4},  // 2 of 25 lost
      {"10.77.0.2:7002", "metrics", 0},  // 1 of 25 lost is forgiven
      {"10.77.0.2:7003", "no replies", 0},
      {"[fd77::2]:7000", "metrics", 0},
  };
  // Filled with a failure first, so a case whose thread stored nothing shows up as "not run". Each
  // thread writes only its own element and the vector keeps its size, so no lock is needed.
  std::vector<Result<routing::Metrics>> got(std::size(cases), Fail(Errc::Unknown, "not run"));
  // The threads are started inside the callback because a new Linux thread begins in the network
  // namespace of the thread that creates it. They are joined there too, before got is read.
  net.InClient([&] {
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      ts.emplace_back([&, i] { got[i] = MeasureEdge(*Context::Background(), cases[i].addr); });
    for (auto& t : ts) t.join();
    return 0;
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(Outcome(got[i]), c.want) << c.addr;
    if (!got[i]) continue;
    EXPECT_DOUBLE_EQ(got[i]->LossPct, c.loss) << c.addr;
    EXPECT_GT(got[i]->RTTMs, 0) << c.addr;
  }
  // The EXPECTs in the loop do not stop the test, so got[0] is checked again before it is
  // dereferenced.
  ASSERT_TRUE(got[0]);
  EXPECT_GE(got[0]->RTTMs, 3.0);
  // A single slow echo can lift the mean above the 95th percentile: 24 echoes at 3 ms and one at
  // 28 ms have a mean of 4 ms while the percentile can stay at 3. Hence the 1 ms of slack.
  EXPECT_GE(got[0]->P95Ms, got[0]->RTTMs - 1);
}

TEST(MeasureDirectNet, LocalVPNAndMappedTargets) {
  testnet::Net net("smd");
  ASSERT_TRUE(net.Ok()) << net.Why();
  ASSERT_TRUE(net.StartEchoTUN(",delay=5ms"));
  // An empty src leaves the choice to the system. min_ms is the least mean round trip expected; 0
  // asks for nothing, and 5 matches the delay given to the echo service above.
  struct Case {
    const char* target;
    const char* src;
    const char* want;
    double min_ms;
  } cases[] = {
      // Public addresses that answer at once: another VPN on this computer.
      {"198.51.100.2", "", "local vpn", 0},
      {"2001:db8:77::2", "", "local vpn", 0},
      // The mapped form is measured over IPv4 and judged as IPv4.
      {"::ffff:198.51.100.2", "", "local vpn", 0},
      {"::ffff:10.77.0.2", "", "metrics", 0},
      // Private addresses may answer fast.
      {"10.77.0.2", "", "metrics", 0},
      {"fd77::2", "", "metrics", 0},
      // A public address farther than 2 ms.
      {"203.0.113.9", "", "metrics", 5},
      {"2001:db8:9::9", "", "metrics", 5},
      {"10.77.0.2", "10.77.0.1", "metrics", 0},
      {"10.77.0.99", "", "no replies", 0},
  };
  std::vector<Result<routing::Metrics>> got(std::size(cases), Fail(Errc::Unknown, "not run"));
  net.InClient([&] {
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      ts.emplace_back([&, i] {
        IPAddr src;
        // An IPAddr left as constructed counts as unset. The parse result is dereferenced
        // unchecked, so a src in the table must be a valid address.
        if (*cases[i].src) src = *IPAddr::Parse(cases[i].src);
        got[i] = MeasureDirectFrom(*Context::Background(), cases[i].target, src);
      });
    for (auto& t : ts) t.join();
    return 0;
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(Outcome(got[i]), c.want) << c.target;
    if (got[i]) {
      EXPECT_GE(got[i]->RTTMs, c.min_ms) << c.target;
      EXPECT_EQ(got[i]->LossPct, 0) << c.target;
    }
  }

  // Text that is no IP address must fail as Invalid, which tells a bad request from a target that
  // stays silent.
  auto bad = net.InClient([&] { return MeasureDirect(*Context::Background(), "not-an-ip"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), Errc::Invalid);
  // The same target answers in the table above, so a measurement that fell back on the system's
  // choice of source would succeed here.
  auto foreign = net.InClient([&] { return MeasureDirectFrom(*Context::Background(), "10.77.0.2", *IPAddr::Parse("10.77.0.250")); });
  ASSERT_FALSE(foreign) << "a source address this computer does not have";
}

// The list is deliberately not in id order. waw shares the probe address of ams, so it would be
// measured if it were not excluded; bad has an address that does not parse, and mute has one that
// stays silent.
const char* kEdges = R"([
  {"id":"ams","country":"NL","city":"Amsterdam","endpoint":"10.77.0.2:51820","probe":"10.77.0.2:7000"},
  {"id":"Fra","country":"DE","city":"Frankfurt","endpoint":"10.77.0.2:51821","probe":"10.77.0.2:7001"},
  {"id":"waw","country":"PL","city":"Warsaw","endpoint":"10.77.0.2:51822","probe":"10.77.0.2:7000"},
  {"id":"bad","country":"PL","city":"Warsaw","endpoint":"10.77.0.2:51823","probe":"nonsense"},
  {"id":"mute","country":"PL","city":"Warsaw","endpoint":"10.77.0.2:51824","probe":"10.77.0.2:7003"}
])";

TEST(ProbeEdgesNet, MeasuresAllButTheExcludedInIdOrder) {
  testnet::Net net("spe");
  ASSERT_TRUE(net.Ok()) << net.Why();
  ASSERT_TRUE(net.StartEcho({"--udp", "10.77.0.2:7000,delay=2ms", "--udp", "10.77.0.2:7001,delay=6ms,drop-every=12",
                             "--udp", "10.77.0.2:7003,silent"}));
  API api;
  api.http->Answer("/v1/edges", 200, kEdges);
  auto t0 = std::chrono::steady_clock::now();
  auto r = net.InClient([&] { return ProbeEdges(*Context::Background(), api.client, {"waw"}); });
  // The silent edge sets the pace: 24 gaps of 10 ms and then the 700 ms time-out make about 0.94
  // s.
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error().Text();
  // Of the five edges waw is excluded, and bad and mute yield no metrics; they are left out
  // without failing the call, since others answered.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Edge, "Fra") << "byte order puts upper case first";
  EXPECT_EQ((*r)[1].Edge, "ams");
  EXPECT_DOUBLE_EQ((*r)[0].Metrics.LossPct, 4);
  EXPECT_GE((*r)[0].Metrics.RTTMs, 6.0);
  EXPECT_GE((*r)[1].Metrics.RTTMs, 2.0);
  // All at once: about one measurement (with the silent edge's time-out), not five.
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // An empty list is a success without probes, while a list whose edges are all excluded or
  // unmeasurable is an error.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> exclude;
    const char* want;  // "" for success
    std::size_t count;
  } cases[] = {
      {"empty list", 200, "[]", {}, "", 0},
      {"every edge excluded", 200, kEdges, {"ams", "Fra", "waw", "bad", "mute"}, "no edge answered", 0},
      {"none answers", 200, R"([{"id":"mute","probe":"10.77.0.2:7003"},{"id":"bad","probe":"x"}])", {}, "no edge answered", 0},
      {"list fails", 503, R"({"error":{"code":"maintenance","message":"back soon"}})", {}, "maintenance: back soon", 0},
  };
  for (const auto& c : cases) {
    api.http->Answer("/v1/edges", c.status, c.body);
    auto got = net.InClient([&] { return ProbeEdges(*Context::Background(), api.client, c.exclude); });
    if (!*c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->size(), c.count) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // Relies on the 503 answer that the last case of the table left scripted; a case added after it
  // would change what this call gets.
  auto failed = net.InClient([&] { return ProbeEdges(*Context::Background(), api.client, {}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(apiclient::Code(failed.error()), "maintenance") << "the list's failure comes back as it is";
}

// A long edge list costs one round of a bounded size: the edges known to be
// near first, nearest first, then the service's order.
TEST(ProbeEdgesNet, ALongListIsMeasuredUpToTheRoundsSize) {
  testnet::Net net("spc");
  ASSERT_TRUE(net.Ok()) << net.Why();
  ASSERT_TRUE(net.StartEcho({"--udp", "10.77.0.2:7000"}));
  constexpr std::size_t kListed = kEdgesPerRound + 36;
  // Pads the number to three digits, 7 to e007 and 42 to e042, so that byte order is also the
  // order of the numbers.
  auto id = [](std::size_t i) { return Cat("e", i < 10 ? "00" : i < 100 ? "0" : "", i); };
  std::string list = "[";
  for (std::size_t i = 0; i < kListed; ++i) list += Cat(i ? "," : "", R"({"id":")", id(i), R"(","probe":"10.77.0.2:7000"})");
  list += "]";
  API api;
  api.http->Answer("/v1/edges", 200, list);
  // Of 100 listed edges these are e099 and e098, which the service's order alone would leave
  // outside the 64 measured.
  const std::string last = id(kListed - 1), before_last = id(kListed - 2);
  // "gone" has the smallest round trip but is not in the list, so it must not take up a place in
  // the round.
  const std::map<std::string, double> nearest = {{last, 9}, {before_last, 3}, {"gone", 1}};
  auto r = net.InClient([&] { return ProbeEdges(*Context::Background(), api.client, {"e000"}, nearest); });
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> ids;
  for (const auto& p : *r) ids.push_back(p.Edge);
  // The two known ones, then the service's order after the excluded e000.
  std::vector<std::string> want = {before_last, last};
  // Two places are taken, so the remaining 62 go to e001 up to e062.
  for (std::size_t i = 1; want.size() < kEdgesPerRound; ++i) want.push_back(id(i));
  // The answers come sorted by id, so this comparison shows which edges were chosen, not the order
  // in which they were measured.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST(ProbeEdgesNet, OutOfDescriptorsIsAnErrorNotEdgesDown) {
  API api;
  api.http->Answer("/v1/edges", 200,
                   R"([{"id":"a","probe":"127.0.0.1:9"},{"id":"b","probe":"127.0.0.1:9"},{"id":"c","probe":"127.0.0.1:9"}])");
  // No descriptor left: the limit is the lowest free number, so no socket
  // can be made (the scripted service needs none).
  int lowest = ::dup(0);
  // dup gives the lowest free number, so all below it are in use. The soft limit is one more than
  // the highest number allowed, so setting it to this number leaves none to hand out.
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // Only the soft limit is lowered; with the hard limit kept, the old value can be set again
  // without privileges.
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The limit holds for the whole process, so it is restored right after this call and before the
  // assertions, which may leave the test early.
  auto r = ProbeEdges(*Context::Background(), api.client, {});
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Exhausted) << r.error().Text();
}

// regions is inserted as raw JSON: the caller joins several with commas, and nothing is escaped,
// so ids must be plain text. Region takes its probes in the same way.
std::string Rules(const std::string& id, const std::string& regions) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","regions":[)" + regions + R"(],"version":3,"hash":"h"})";
}
std::string Region(const std::string& id, const std::string& probes) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","cidrs":["203.0.113.0/24"],"probes":[)" + probes + "]}";
}
std::string Probe(const std::string& addr, const std::string& method) {
  return R"({"address":")" + addr + R"(","method":")" + method + R"("})";
}

TEST(ProbeDirectNet, TargetsRegionsAndOrder) {
  testnet::Net net("spd");
  ASSERT_TRUE(net.Ok()) << net.Why();
  ASSERT_TRUE(net.StartEchoTUN(",delay=3ms"));
  API api;
  api.http->Answer("/v1/games/a/rules", 200,
                   Rules("a", Region("us", Probe("fd77::2", "icmp")) + "," + Region("eu", Probe("10.77.0.2", "icmp"))));
  api.http->Answer("/v1/games/b/rules", 200, Rules("b", Region("eu", Probe("203.0.113.9", "icmp"))));
  api.http->Answer("/v1/games/c/rules", 200,
                   Rules("c", Region("x", Probe("10.77.0.2", "icmp")) + "," + Region("y", Probe("10.77.0.2", "icmp"))));
  api.http->Answer("/v1/games/d/rules", 200,
                   Rules("d", Region("mix", Probe("10.77.0.2:7000", "udp-echo") + "," + Probe("10.77.0.2", "icmp"))));
  api.http->Answer("/v1/games/e/rules", 200, Rules("e", Region("vpn", Probe("198.51.100.2", "icmp"))));
  api.http->Answer("/v1/games/g/rules", 200, Rules("g", Region("none", "")));

  apitypes::ConnectRequest req;
  req.Game = "c";  // ignored: the request has apps
  req.Region = "x";
  // b names no region but has just one, so it is measured as b/eu; c has two and is left out. e is
  // answered too fast, d's first probe is not icmp, f has no rules, g has no probe target, and a
  // has no region "nowhere".
  req.Apps = {{"b", "", ""},   {"e", "vpn", ""}, {"a", "us", ""}, {"d", "mix", ""}, {"c", "", ""},
              {"a", "eu", ""}, {"f", "x", ""},   {"g", "none", ""}, {"a", "nowhere", ""}};
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::Debug);
  auto [probes, vpn] = net.InClient([&] { return ProbeDirectChecked(*Context::Background(), api.client, log, req); });
  std::vector<std::string> order;
  for (const auto& p : probes) order.push_back(p.Game + "/" + p.Region);
  EXPECT_EQ(order, (std::vector<std::string>{"a/eu", "a/us", "b/eu"}));
  // The flag is set although e/vpn itself is missing from the probes.
  EXPECT_TRUE(vpn);
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_GE(probes[2].Metrics.RTTMs, 3.0);

  bool warned = false;
  for (const auto& l : sink->Lines()) {
    if (l.find("msg=\"another VPN answers in place of the game server\" game=e region=vpn target=198.51.100.2") != std::string::npos)
      warned = l.find("level=WARN") != std::string::npos;
    // The space after the id ends the field, so only that exact game matches.
    EXPECT_EQ(l.find("game=c "), std::string::npos) << "c is never measured: " << l;
    EXPECT_EQ(l.find("game=d "), std::string::npos) << "d's first probe target is not icmp: " << l;
  }
  EXPECT_TRUE(warned);
  for (const auto& path : api.http->Asked()) EXPECT_EQ(path.find('?'), std::string::npos) << "the whole record is asked for: " << path;

  // Without apps: the request's own game and region.
  apitypes::ConnectRequest one;
  one.Game = "a";
  one.Region = "eu";
  auto [single, vpn1] = net.InClient([&] { return ProbeDirectChecked(*Context::Background(), api.client, log, one); });
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].Game + "/" + single[0].Region, "a/eu");
  // The flag belongs to one call: the VPN found for e before, with the same client and log, does
  // not carry over.
  EXPECT_FALSE(vpn1);
}

}  // namespace
}  // namespace velmo::session
