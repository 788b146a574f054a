/*
 * Tests the edge list and the ping forecast against a fake service, a fake clock and scripted
 * measurements. The fixture builds a whole App whose measuring hooks count their calls, so a test
 * can tell a cached view from a new one. Most App tests script the HTTP replies, call Network or
 * Estimate, then look at the view, its JSON, the log and the cache. The tests without the fixture
 * cover transits, the best region and city names as plain functions.
 */
#include "desktop/live/forecast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/bounded.h"
#include "desktop/core/app.h"
#include "desktop/live/ops.h"
#include "desktop/core/operations.h"
#include "desktop/live/region_city.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"
#include "fakeservice/account.h"

#include <nlohmann/json.hpp>

namespace velmo::desktop {
namespace {

using fakeservice::Answer;
using fakeservice::FakeService;
using testutil::FakeSystem;
using testutil::TempDir;
using testutil::TestOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// The probe addresses are the keys of the fixture's answers. The address of e2 is missing there,
// so e2 is the edge that does not answer.
constexpr const char* kEdges =
    R"([{"id":"e1","country":"LV","city":"Рига","endpoint":"198.51.100.1:51820","probe":"198.51.100.1:7"},)"
    R"({"id":"e2","country":"EE","city":"Таллин","endpoint":"198.51.100.2:51820","probe":"198.51.100.2:7"},)"
    R"({"id":"e3","country":"FI","city":"Хельсинки","endpoint":"198.51.100.3:51820","probe":"198.51.100.3:7"}])";
constexpr const char* kMap =
    R"({"nodes":[{"id":"x1","country":"DE","city":"Франкфурт","edge":false,"exit":true,"online":true}],)"
    R"("links":[{"a":"e1","b":"x1","ms":21.5,"up":true}]})";

// The App is declared last: Make needs the members above it already built, and the App is
// destroyed before the clock and counters that its hooks use.
struct Forecast : ::testing::Test {
  TempDir dir;
  std::unique_ptr<FakeService> svc = std::move(*FakeService::Start());
  fakeservice::AccountService acc{*svc};
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  FakeClock clock;
  // Round trips by probe address; an address not here does not answer.
  std::map<std::string, routing::Metrics> answers{
      {"198.51.100.1:7", {.RTTMs = 20.4, .JitterMs = 1, .LossPct = 0, .P95Ms = 31.2}},
      {"198.51.100.3:7", {.RTTMs = 9.6, .JitterMs = 2, .LossPct = 4, .P95Ms = 15}}};
  std::atomic<int> measured{0};
  std::atomic<int> scouted{0};
  // Measurements under way now and at most; probe addresses this computer
  // cannot measure for want of descriptors.
  std::atomic<int> inside{0}, most{0};
  std::set<std::string> exhausted;
  // What the App passed to the direct probe, and what the probe gives back.
  apitypes::ConnectRequest directAsked;
  std::vector<apitypes::DirectProbe> directAnswer;
  std::unique_ptr<App> app = Make();

  // Builds an App on the fixture's fakes. The caller's changes are applied last, so a test can
  // replace any hook set here.
  std::unique_ptr<App> Make(std::function<void(Options&)> more = {}) {
    auto o = TestOptions(dir.Path(), svc->URL(), sys);
    o.env.clock = &clock;
    o.env.measureEdge = [this](const Context&, const std::string& addr) -> Result<routing::Metrics> {
      ++measured;
      int in = ++inside;
      // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once this
      // thread has stored its count or another has stored one at least as high.
      for (int m = most.load(); in > m && !most.compare_exchange_weak(m, in);) {
      }
      // A short stay inside makes measurements overlap, without which the maximum would say little
      // about the limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
      // Exhausted is this computer's own shortage and must fail the whole call; the Timeout below
      // only marks one edge as silent.
      if (exhausted.count(addr)) return Fail(Errc::Exhausted, "dial udp: socket: too many open files");
      auto it = answers.find(addr);
      if (it == answers.end()) return Fail(Errc::Timeout, "no replies");
      return it->second;
    };
    o.env.probeDirect = [this](const Context&, apiclient::Client&, const Logger&, const apitypes::ConnectRequest& r) {
      directAsked = r;
      // The true is the flag that arrives in the view as Intercepted.
      return std::pair{directAnswer, true};
    };
    o.env.hooks.scout = [this](App&, std::shared_ptr<const NetworkView>) { ++scouted; };
    if (more) more(o);
    return std::move(*App::New(o));
  }
  std::string Log() { return device::ReadFile(dir.Path() + "/logs/velmo.log").value_or(""); }
  // Counts the requests for a path, which shows whether the service was asked again.
  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.path == path;
    return n;
  }
  // Goes through the real sign-in with the code the fake account service holds, since Estimate
  // refuses to measure for a signed-out user.
  void SignIn() {
    ASSERT_TRUE(app->RequestCode("a@b.c"));
    auto v = app->Login("a@b.c", acc.CodeFor("a@b.c"));
    ASSERT_TRUE(v && *v);
  }
};

TEST_F(Forecast, NetworkMeasuresEveryEdgeRanksThemAndCaches) {
  svc->Script("GET", "/v1/edges", Answer{.body = kEdges});
  svc->Script("GET", "/v1/network", Answer{.body = kMap});
  auto r = app->Network(false);
  ASSERT_TRUE(r) << r.error().Text();
  const NetworkView& v = **r;
  ASSERT_EQ(v.Edges.size(), 3u);
  // By round trip, 9.6 comes before 20.4; e2 is last although its Ms is 0, because it did not
  // answer.
  EXPECT_EQ(v.Edges[0].ID, "e3");
  EXPECT_EQ(v.Edges[1].ID, "e1");
  EXPECT_EQ(v.Edges[2].ID, "e2");
  EXPECT_FALSE(v.Edges[2].OK);
  EXPECT_EQ(v.Edges[2].Ms, 0);
  EXPECT_EQ(v.Edges[2].City, "Таллин");
  EXPECT_EQ(v.Best, "e3");
  EXPECT_EQ(v.Online, 2);
  EXPECT_EQ(v.At, UnixMillis(clock.Wall()));
  EXPECT_EQ(scouted, 1);
  // Cities are remembered from both sources: e2 from the edge list, though it is silent, and x1
  // from the network map.
  EXPECT_EQ(app->city("e2"), "Таллин");
  EXPECT_EQ(app->city("x1"), "Франкфурт");

  std::string text = EncodeNetwork(v);
  // Compared as text, so the order of the keys is checked along with the values.
  EXPECT_THAT(text, HasSubstr(R"({"edges":[{"id":"e3","city":"Хельсинки","country":"FI","ms":9.6,"jitter":2,"loss":4,"p95":15,"ok":true},)"));
  EXPECT_THAT(text, HasSubstr(R"("best":"e3","online":2,"at":)"));
  auto j = nlohmann::json::parse(text);
  // The silent edge has a P95 of 0, which is left out of the JSON.
  EXPECT_FALSE(j["edges"][2].contains("p95"));
  EXPECT_EQ(j["links"][0]["ms"], 21.5);
  EXPECT_EQ(j["nodes"][0]["id"], "x1");

  std::string log = Log();
  // Times are rounded in the log, 9.6 to 10 and 31.2 to 31, and the silent e2 is missing from the
  // list.
  EXPECT_THAT(log, HasSubstr(R"(msg="edges measured" online=2 best=e3 ms="[e3=10/15 e1=20/31]")"));
  EXPECT_THAT(log, HasSubstr(R"(msg="edge did not answer" edge=e2 error=)"));

  // Within 60 s the same view comes back, measured once and scouted once.
  clock.Advance(std::chrono::seconds(59));
  auto again = app->Network(false);
  ASSERT_TRUE(again);
  // The same pointer, not just equal contents: the cached view is shared.
  EXPECT_EQ(again->get(), r->get());
  EXPECT_EQ(measured, 3);
  EXPECT_EQ(scouted, 1);
  // Fresh always measures; so does an old cache.
  auto fresh = app->Network(true);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), r->get());
  EXPECT_EQ(measured, 6);
  // 61 s after the fresh measurement its cache entry is too old, so the three edges are measured a
  // third time.
  clock.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(app->Network(false));
  EXPECT_EQ(measured, 9);
  EXPECT_EQ(scouted, 3);
}

TEST_F(Forecast, AnAppMeasuresTheEdgesAsItStartsAndThePageTakesThatList) {
  svc->Script("GET", "/v1/edges", Answer{.body = kEdges});
  svc->Script("GET", "/v1/network", Answer{.body = kMap});
  // The fixture's App goes first, as the new one uses the same directory and service.
  app.reset();
  std::promise<std::shared_ptr<const NetworkView>> first;
  app = Make([&](Options& o) {
    o.Mode = "app";
    o.env.measureEdgesAtStart = true;
    o.env.hooks.scout = [&](App&, std::shared_ptr<const NetworkView> v) {
      // A promise takes just one value, so later scouts are only counted.
      if (++scouted == 1) first.set_value(std::move(v));
    };
  });
  // Nothing has asked for the list yet.
  auto measuredAtStart = first.get_future();
  // A real deadline and not the fake clock: the measuring runs in the background, and a missing
  // start should fail the test rather than hang it.
  ASSERT_EQ(measuredAtStart.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto atStart = measuredAtStart.get();
  EXPECT_EQ(atStart->Best, "e3");
  auto page = app->Network(false);
  ASSERT_TRUE(page) << page.error().Text();
  // The page gets the very view measured at the start, and the edge list was fetched once.
  EXPECT_EQ(page->get(), atStart.get());
  EXPECT_EQ(measured, 3);
  EXPECT_EQ(Count("/v1/edges"), 1);
}

TEST_F(Forecast, ALongEdgeListIsMeasuredAFewAtATimeAndAShortageIsAnError) {
  std::string list = "[";
  for (int i = 0; i < 300; ++i) {
    std::string addr = Cat("192.0.2.", i % 250, ":", 1000 + i);
    // Times rise with the index, so ranking must give back the order of the list, which shows that
    // each result landed in its own slot.
    answers[addr] = routing::Metrics{.RTTMs = 1.0 + i};
    list += Cat(i ? "," : "", R"({"id":"n)", i, R"(","probe":")", addr, R"("})");
  }
  list += "]";
  svc->Script("GET", "/v1/edges", Answer{.body = list});
  svc->Script("GET", "/v1/network", Answer{.body = kMap});
  auto r = app->Network(true);
  ASSERT_TRUE(r) << r.error().Text();
  // An upper bound only, as how many really overlap depends on the scheduler.
  EXPECT_LE(most.load(), static_cast<int>(kAtOnce));
  ASSERT_EQ((*r)->Edges.size(), 300u);
  EXPECT_EQ((*r)->Online, 300);
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ((*r)->Edges[i].ID, Cat("n", i));
    EXPECT_EQ((*r)->Edges[i].Ms, 1.0 + static_cast<double>(i));
  }
  EXPECT_EQ((*r)->Nodes.size(), 1u);

  // Out of descriptors for one edge: the page gets the failure, the cache
  // keeps the last good view and no scout starts.
  exhausted.insert("192.0.2.7:1007");
  // The address made to fail belongs to edge n7. One such edge among 300 is enough to refuse the
  // whole list.
  int scouts = scouted;
  auto failed = app->Network(true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(RejectionText(failed.error()), HasSubstr("error|Узлы сети: "));
  EXPECT_THAT(RejectionText(failed.error()), HasSubstr("too many open files"));
  EXPECT_EQ(scouted, scouts);
  auto cached = app->Network(false);
  ASSERT_TRUE(cached);
  // Still the view from before the failure.
  EXPECT_EQ(cached->get(), r->get());
}

TEST_F(Forecast, NetworkWithoutAnswersOrMap) {
  struct Case {
    const char* name;
    const char* edges;
    std::map<std::string, routing::Metrics> answers;
  };
  // The first case copies the fixture's answers before the loop overwrites them; the second has
  // none, so its three edges are all silent.
  for (const Case& c : {Case{"empty list", "[]", answers}, Case{"no edge answers", kEdges, {}}}) {
    SCOPED_TRACE(c.name);
    answers = c.answers;
    svc->Script("GET", "/v1/edges", Answer{.body = c.edges});
    // The map fails in both cases, which must not fail the call.
    svc->Script("GET", "/v1/network", fakeservice::ErrorAnswer(503, "down", "x"));
    int before = scouted;
    auto r = app->Network(true);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Online, 0);
    EXPECT_EQ((*r)->Best, "");
    for (const auto& e : (*r)->Edges) EXPECT_FALSE(e.OK);
    // The scout hook runs even when there is no edge to choose.
    EXPECT_EQ(scouted, before + 1);
    std::string text = EncodeNetwork(**r);
    EXPECT_THAT(text, Not(HasSubstr("best")));
    // Missing lists are written as [] because the page expects arrays.
    EXPECT_THAT(text, HasSubstr(R"("nodes":[],"links":[])"));
    if (std::string(c.edges) == "[]") {
      EXPECT_THAT(text, HasSubstr(R"("edges":[])"));
    }
  }
  EXPECT_THAT(Log(), HasSubstr(R"(msg="no network map" error=)"));
  EXPECT_THAT(Log(), HasSubstr(R"(msg="edges measured" online=0 best="" ms=[])"));
}

TEST_F(Forecast, AFailedEdgeListLeavesTheCache) {
  svc->Script("GET", "/v1/edges", Answer{.body = kEdges});
  auto first = app->Network(false);
  ASSERT_TRUE(first);
  svc->Script("GET", "/v1/edges", fakeservice::ErrorAnswer(502, "bad_gateway", "x"));
  auto r = app->Network(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(scouted, 1);
  std::lock_guard lk(app->mu);
  // The failed refresh must not clear or replace the view from the first call.
  EXPECT_EQ(app->cache.edges.get(), first->get());
}

TEST_F(Forecast, EdgeProbesCarryTheAnsweringEdges) {
  svc->Script("GET", "/v1/edges", Answer{.body = kEdges});
  auto p = app->edgeProbes();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Edge, "e3");
  // The measurement survives the way through EdgeView and back with all four numbers.
  EXPECT_EQ(p[0].Metrics, answers["198.51.100.3:7"]);
  EXPECT_EQ(p[1].Edge, "e1");
  svc->Script("GET", "/v1/edges", fakeservice::ErrorAnswer(502, "bad_gateway", "x"));
  // Exactly 60 s makes the cached list stale, so the 502 is really met and turns into no probes.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(app->edgeProbes().empty());
}

TEST_F(Forecast, ACachedForecastComesBackBeforeTheSignInTest) {
  auto v = std::make_shared<const EstimateView>(EstimateView{.Game = "cs2", .At = UnixMillis(clock.Wall())});
  {
    std::lock_guard lk(app->mu);
    // Planted by hand, because nobody is signed in here and Estimate could not produce it.
    app->cache.estimates["cs2"] = v;
  }
  clock.Advance(std::chrono::seconds(89));
  auto r = app->Estimate("cs2", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(), v.get());
  // First a fresh request at 89 s, which skips the cache, then a plain one at 90 s, when the entry
  // has just expired. Both reach the sign-in test.
  for (bool fresh : {true, false}) {
    if (!fresh) clock.Advance(std::chrono::seconds(1));
    auto f = app->Estimate("cs2", fresh);
    ASSERT_FALSE(f);
    EXPECT_EQ(RejectionText(f.error()), "unauthorized|Войдите в аккаунт");
  }
}

constexpr const char* kRules =
    R"({"id":"cs2","name":"CS2","version":1,"regions":[{"id":"eu","name":"Европа — Франкфурт, Германия"},)"
    R"({"id":"ru","name":"Москва"},{"id":"us","name":"США"}]})";
// The regions eu and ru tie at 40 ms to test the choice of the best. ru has an empty edge city, no
// links and no direct time; us has an error in place of a route.
constexpr const char* kAnswer =
    R"({"game":"cs2","regions":[)"
    R"({"region":"eu","name":"Европа","edge":"e1","edge_city":"Рига","exit":"x1","exit_city":"Франкфурт",)"
    R"("via":{"rtt_ms":40,"jitter_ms":2,"loss_pct":0},"hops":["e1","x1"],"links":[{"rtt_ms":15,"jitter_ms":0,"loss_pct":0},{"rtt_ms":25,"jitter_ms":0,"loss_pct":0}],)"
    R"("direct":{"rtt_ms":55,"jitter_ms":3,"loss_pct":1}},)"
    R"({"region":"ru","name":"Москва","edge":"e2","edge_city":"","via":{"rtt_ms":40,"jitter_ms":1,"loss_pct":0}},)"
    R"({"region":"us","name":"США","via":{"rtt_ms":0,"jitter_ms":0,"loss_pct":0},"error":"no route"}]})";

TEST_F(Forecast, EstimateMeasuresAsksAndCaches) {
  SignIn();
  svc->Script("GET", "/v1/games/cs2/rules", Answer{.body = kRules});
  svc->Script("GET", "/v1/edges", Answer{.body = kEdges});
  svc->Script("POST", "/v1/estimate", Answer{.body = kAnswer});
  directAnswer = {apitypes::DirectProbe{.Game = "cs2", .Region = "eu", .Metrics = {.RTTMs = 55}}};
  auto r = app->Estimate("cs2", false);
  ASSERT_TRUE(r) << r.error().Text();
  const EstimateView& v = **r;
  // Three regions in the rules give three targets, in the same order.
  ASSERT_EQ(directAsked.Apps.size(), 3u);
  EXPECT_EQ(directAsked.Game, "cs2");
  EXPECT_EQ(directAsked.Apps[1], (apitypes::AppTarget{.Game = "cs2", .Region = "ru"}));
  // The forecast is the last request of the call, so Last() holds its body.
  auto sent = nlohmann::json::parse(svc->Last()->body);
  // Only the two answering edges are sent, in ranked order.
  EXPECT_EQ(sent["probes"].size(), 2u);
  EXPECT_EQ(sent["probes"][0]["edge"], "e3");
  EXPECT_EQ(sent["direct"][0]["region"], "eu");

  EXPECT_EQ(v.Best, "eu");  // a tie: the first wins
  EXPECT_TRUE(v.Intercepted);
  ASSERT_EQ(v.Regions.size(), 3u);
  EXPECT_EQ(v.Regions[2].Ping, 0);
  EXPECT_EQ(v.Regions[2].Error, "no route");
  std::string text = EncodeEstimate(v);
  EXPECT_THAT(text, HasSubstr(R"({"game":"cs2","regions":[{"id":"eu","name":"Европа","via":40,"via_jitter":2,"via_loss":0,"direct":55,"direct_jitter":3,)"
            R"("direct_loss":1,"edge":"e1","edge_city":"Рига","exit":"x1","exit_city":"Франкфурт","links":[15,25],"ping":40},)"));
  EXPECT_THAT(text, HasSubstr(R"("best":"eu","intercepted":true,"at":)"));
  auto j = nlohmann::json::parse(text);
  // Not measured is null, whereas missing links are an empty array.
  EXPECT_TRUE(j["regions"][1]["direct"].is_null());
  EXPECT_EQ(j["regions"][1]["links"], nlohmann::json::array());
  EXPECT_EQ(j["regions"][2]["error"], "no route");
  EXPECT_EQ(app->city("x1"), "Франкфурт");
  EXPECT_EQ(app->city("e2"), "e2");  // recorded empty
  EXPECT_EQ(app->city("never"), "never");
  EXPECT_THAT(Log(), HasSubstr(R"(msg=estimate game=cs2 best=eu ping_ms=40)"));

  auto again = app->Estimate("cs2", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), r->get());
  // The second call came from the cache and posted nothing.
  EXPECT_EQ(Count("/v1/estimate"), 1);
}

TEST_F(Forecast, EstimateRegistersAgainOnceOn401) {
  SignIn();
  svc->Script("GET", "/v1/games/cs2/rules", Answer{.body = kRules});
  svc->Script("GET", "/v1/edges", Answer{.body = "[]"});
  // The first post is refused and the repeat after the new registration succeeds, hence two
  // requests below.
  svc->ScriptSequence("POST", "/v1/estimate",
                      {fakeservice::ErrorAnswer(401, "unauthorized", "x"),
                       Answer{.body = R"({"game":"cs2","regions":[{"region":"us","name":"США","via":{"rtt_ms":0,"jitter_ms":0,"loss_pct":0},"error":"none"}]})"}});
  auto r = app->Estimate("cs2", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Count("/v1/estimate"), 2);
  // The only region has an error, so there is no best one: the key is left out of the JSON and the
  // log shows -1.
  EXPECT_EQ((*r)->Best, "");
  EXPECT_THAT(EncodeEstimate(**r), Not(HasSubstr("best")));
  EXPECT_THAT(Log(), HasSubstr("ping_ms=-1"));

  svc->Script("POST", "/v1/estimate", fakeservice::ErrorAnswer(500, "internal", "x"));
  auto bad = app->Estimate("cs2", true);
  ASSERT_FALSE(bad);
  std::lock_guard lk(app->mu);
  // A 500 fails the call but leaves the forecast from before.
  EXPECT_EQ(app->cache.estimates["cs2"].get(), r->get());
}

// A round trip below 0 is no forecast at all: the reply is refused and the
// cached view stays.
TEST_F(Forecast, ANegativeRoundTripIsAMalformedReply) {
  SignIn();
  svc->Script("GET", "/v1/games/cs2/rules", Answer{.body = kRules});
  svc->Script("GET", "/v1/edges", Answer{.body = "[]"});
  // A sound region precedes the bad one each time, to show that one bad value refuses the whole
  // reply.
  const std::string good = R"({"region":"eu","name":"Европа","via":{"rtt_ms":40,"jitter_ms":0,"loss_pct":0}})";
  // The negative number sits in turn in the route, the direct time and a link.
  const std::string replies[] = {
      R"({"region":"ru","name":"Россия","via":{"rtt_ms":-5,"jitter_ms":0,"loss_pct":0}})",
      R"({"region":"ru","name":"Россия","via":{"rtt_ms":30,"jitter_ms":0,"loss_pct":0},"direct":{"rtt_ms":-1,"jitter_ms":0,"loss_pct":0}})",
      R"({"region":"ru","name":"Россия","via":{"rtt_ms":30,"jitter_ms":0,"loss_pct":0},"links":[{"rtt_ms":-30,"jitter_ms":0,"loss_pct":0}]})",
  };
  for (const auto& region : replies) {
    SCOPED_TRACE(region);
    svc->Script("POST", "/v1/estimate", Answer{.body = R"({"game":"cs2","regions":[)" + good + "," + region + "]}"});
    auto r = app->Estimate("cs2", true);
    ASSERT_FALSE(r) << EncodeEstimate(**r);
    EXPECT_THAT(r.error().Text(), HasSubstr("error|Прогноз пинга: forecast: a negative round trip for the region ru"));
    std::lock_guard lk(app->mu);
    // Nothing was stored earlier in this test, so any entry would have come from a refused reply.
    EXPECT_FALSE(app->cache.estimates.contains("cs2"));
  }
}

// Builds a region whose names derive from its id, so a copied route shows where it came from. The
// two links add up to via, for example 5 and 45 for 50, and the exit city is left empty.
apitypes::RegionEstimate Region(std::string id, double via, std::string error = "",
                                std::optional<apitypes::RegionTransit> t = std::nullopt) {
  return apitypes::RegionEstimate{.Region = id,
                                  .Name = id,
                                  .Edge = "edge-" + id,
                                  .EdgeCity = "city-" + id,
                                  .Exit = "exit-" + id,
                                  .Via = {.RTTMs = via, .JitterMs = 1, .LossPct = 2},
                                  .Links = {{.RTTMs = 5}, {.RTTMs = via - 5}},
                                  .Transit = std::move(t),
                                  .Error = std::move(error)};
}
// An offer to go through another region. The display name is fixed, so the city is Токио whatever
// the id.
apitypes::RegionTransit Through(std::string region, double ms, double backbone = 10) {
  return apitypes::RegionTransit{.Region = region, .Name = "Азия — Токио, Япония", .BackboneMs = backbone, .Ms = ms};
}

TEST(ApplyTransit, OnlyAFasterUsableRouteIsTaken) {
  struct Case {
    const char* name;
    std::vector<apitypes::RegionEstimate> regions;
    bool applied;  // to the first region
  };
  // Each row but the first and last breaks one condition of applyTransit. In the last one the
  // region has no route of its own, so 70 ms is accepted with nothing to compare it with.
  const Case cases[] = {
      {"faster", {Region("a", 80, "", Through("b", 60)), Region("b", 50)}, true},
      {"equal", {Region("a", 60, "", Through("b", 60)), Region("b", 50)}, false},
      {"zero ms", {Region("a", 80, "", Through("b", 0)), Region("b", 50)}, false},
      {"through an error", {Region("a", 80, "", Through("b", 60)), Region("b", 0, "down")}, false},
      {"unknown region", {Region("a", 80, "", Through("z", 60)), Region("b", 50)}, false},
      {"own error", {Region("a", 0, "down", Through("b", 70)), Region("b", 50)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto views = regionViews(c.regions);
    // A copy, because applyTransit changes the views in place and the old values are needed below.
    const RegionEstimateView own = views[0];
    applyTransit(views, c.regions);
    const RegionEstimateView& a = views[0];
    if (!c.applied) {
      EXPECT_FALSE(a.Transit);
      EXPECT_EQ(a.Ping, own.Ping);
      continue;
    }
    ASSERT_TRUE(a.Transit);
    EXPECT_EQ(a.Transit->Region, "b");
    EXPECT_EQ(a.Transit->City, "Токио");
    EXPECT_EQ(a.Transit->BackboneMs, 10);
    // The region's former time, or 0 when it had only an error.
    EXPECT_EQ(a.Transit->OwnMs, own.Error.empty() ? own.Via : 0);
    EXPECT_EQ(a.Ping, c.regions[0].Transit->Ms);
    EXPECT_EQ(a.Via, a.Ping);
    EXPECT_EQ(a.Error, "");
    EXPECT_EQ(a.Edge, "edge-b");
    // Region leaves the exit city empty, and the copy must carry that over.
    EXPECT_EQ(a.ExitCity, "");
    EXPECT_EQ(a.Links, (std::vector<double>{5, 55}));  // b's links, the backbone on the last
    // The route changes but the region keeps its identity.
    EXPECT_EQ(a.ID, "a");
  }
}

TEST(ApplyTransit, AChainUsesTheRouteAsItWasBefore) {
  // a goes through b while b itself goes through c, so b's view is involved in both changes.
  std::vector<apitypes::RegionEstimate> regions = {Region("a", 100, "", Through("b", 90)),
                                                   Region("b", 80, "", Through("c", 70)), Region("c", 40)};
  auto views = regionViews(regions);
  applyTransit(views, regions);
  ASSERT_TRUE(views[0].Transit && views[1].Transit);
  EXPECT_EQ(views[0].Edge, "edge-b");  // b's own route, not c's
  // b's own links are 5 and 75, and the backbone of 10 makes the last one 85. Had b already been
  // rerouted, its links would come from c.
  EXPECT_EQ(views[0].Links, (std::vector<double>{5, 85}));
  EXPECT_EQ(views[1].Edge, "edge-c");
  // After the transits the pings are 90, 70 and 40, so c is still the smallest.
  EXPECT_EQ(bestRegion(views), "c");
}

TEST(BestRegion, TheSmallestPositivePingAndTheFirstOnATie) {
  // a has an error and so a ping of 0, which must not count as the smallest; b and c tie at 30 and
  // b comes first.
  auto views = regionViews({Region("a", 0, "x"), Region("b", 30), Region("c", 30), Region("d", 31)});
  EXPECT_EQ(bestRegion(views), "b");
  EXPECT_EQ(bestRegion(regionViews({Region("a", 0, "x")})), "");
}

TEST(RegionCity, TheCityOfADisplayName) {
  EXPECT_EQ(regionCity("Европа — Франкфурт, Германия"), "Франкфурт");
  EXPECT_EQ(regionCity("  Москва "), "Москва");
  // With several dashes, the part after the last one counts.
  EXPECT_EQ(regionCity("А — Б — Рига"), "Рига");
  EXPECT_EQ(regionCity(""), "");
  // When nothing is left after the dash the name is not reduced to an empty city; in the next case
  // only the part from the comma on goes.
  EXPECT_EQ(regionCity("Европа —"), "Европа —");
  EXPECT_EQ(regionCity("Европа — , DE"), "Европа —");
}

TEST_F(Forecast, ThePageOperationsAnswer) {
  svc->Script("GET", "/v1/edges", Answer{.body = "[]"});
  svc->Script("GET", "/v1/network", Answer{.body = kMap});
  OperationTable ops;
  // Calls the operations as the page does, with a JSON array of arguments in and JSON text or an
  // error text out.
  AddLiveOperations(ops, *app);
  auto find = [&](const std::string& n) {
    auto* op = ops.Find(n);
    // An unknown name gives an empty function, so calling it throws and the test fails.
    return op ? *op : OperationFn{};
  };
  auto n = find("Network")("[true]");
  ASSERT_TRUE(n) << n.error();
  EXPECT_THAT(*n, HasSubstr(R"("edges":[],"online":0)"));
  EXPECT_THAT(*n, HasSubstr(R"("nodes":[{"id":"x1")"));
  auto e = find("Estimate")(R"(["cs2", false])");
  // Nobody is signed in, so Estimate must refuse, while Network above answers without an account.
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "unauthorized|Войдите в аккаунт");
  // A string where the flag belongs is refused.
  EXPECT_FALSE(find("Network")(R"(["yes"])"));
}

TEST_F(Forecast, TheDiagnosticsMeasureAfresh) {
  SignIn();
  svc->Script("GET", "/v1/edges", Answer{.body = kEdges});
  auto id = app->Diagnose("note");
  ASSERT_TRUE(id) << id.error().Text();
  // The report is the last request sent, and it holds the ranked network view with e3 first.
  EXPECT_THAT(svc->Last()->body, HasSubstr(R"("network":{"edges":[{"id":"e3")"));
  // Each of the three edges was measured once for the report.
  EXPECT_EQ(measured, 3);
}

TEST_F(Forecast, TheAppLogsForThePartsWithoutALogger) {
  // Code that holds no logger of its own writes through DefaultLogger; while an App exists, that
  // has to end up in the App's log file.
  DefaultLogger().Info("through the default");
  EXPECT_THAT(Log(), HasSubstr(R"(msg="through the default")"));
}

}  // namespace
}  // namespace velmo::desktop
