/*
 * Drives the scout through a real App against a fake service, with a fake clock for the 30-minute
 * interval and a scripted measurement in place of ICMP. Each test calls the hook through Fresh,
 * which waits for the run to end, and then reads the requests the service received, the
 * measurement counters or the log. The counters are atomic because measurements run on several
 * threads.
 */
#include "desktop/live/watchers/scout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/bounded.h"
#include "desktop/core/app.h"
#include "desktop/live/forecast.h"
#include "desktop/live/live.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"
#include "fakeservice/account.h"

#include <nlohmann/json.hpp>

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using fakeservice::Answer;
using ::testing::HasSubstr;

// Stands in for a running session: the scout only looks at whether app.live is set, so the answers
// here don't matter to it.
struct NoLive : LiveSession {
  std::string Game() const override { return "cs2"; }
  RawJSON StartViewJSON() const override { return RawJSON{"{}"}; }
  Stopped Stop(Duration) override { return {}; }
};

struct Scout : ::testing::Test {
  testutil::TempDir dir;
  std::unique_ptr<fakeservice::FakeService> svc = std::move(*fakeservice::FakeService::Start());
  fakeservice::AccountService acc{*svc};
  FakeClock clock;
  std::atomic<int> measured{0};
  // Measurements under way now and at most; a target this computer cannot
  // measure for want of descriptors.
  std::atomic<int> inside{0}, most{0};
  std::string exhausted;
  // Declared last and so destroyed first, while the clock, the counters and the service that it or
  // its hook refers to still exist.
  std::unique_ptr<App> app;

  void SetUp() override {
    auto o = testutil::TestOptions(dir.Path(), svc->URL(), std::make_shared<testutil::FakeSystem>());
    o.env.clock = &clock;
    // Set before the App is built, and calls the real scout, so only the measurement is replaced.
    o.env.hooks.scout = [this](App& a, std::shared_ptr<const NetworkView> v) {
      scout(a, std::move(v), [this](const Context&, const std::string& addr) -> Result<routing::Metrics> {
        ++measured;
        int in = ++inside;
        // Raises most to in unless it is already as high. A failed exchange reloads m, so when
        // another thread has stored 5 meanwhile, a thread with in = 4 stops instead of lowering
        // it.
        for (int m = most.load(); in > m && !most.compare_exchange_weak(m, in);) {
        }
        // Keeps each measurement open long enough for others to overlap it; otherwise most could
        // stay low whatever the limit.
        std::this_thread::sleep_for(2ms);
        --inside;
        if (addr == exhausted) return Fail(Errc::Exhausted, "socket: too many open files");
        if (addr == "192.0.2.1" || addr.starts_with("10.")) return routing::Metrics{12.5, 1, 0, 20};
        return Fail(Errc::Timeout, "no replies");
      });
    };
    app = std::move(*App::New(std::move(o)));
    svc->Script("GET", "/v1/scout",
                Answer{.body = R"([{"id":"c1","address":"192.0.2.1"},{"id":"c2","address":"192.0.2.2"}])"});
    svc->Script("POST", "/v1/scout", Answer{.status = 204});
  }
  void TearDown() override { app->Shutdown(); }
  void SignIn() {
    ASSERT_TRUE(app->RequestCode("a@b.c"));
    auto v = app->Login("a@b.c", acc.CodeFor("a@b.c"));
    ASSERT_TRUE(v && *v);
  }
  // e2 never answers, so a report built from this view has one edge with answering set and none
  // without it.
  static std::shared_ptr<const NetworkView> View(bool answering) {
    auto v = std::make_shared<NetworkView>();
    v->Edges = {{.ID = "e1", .Ms = 10, .Jitter = 1, .Loss = 0, .P95 = 14, .OK = answering},
                {.ID = "e2", .OK = false}};
    return v;
  }
  // Runs the hook and waits for the run it may have started.
  void Fresh(bool answering = true) {
    // scout sets the scouting flag before it returns, so a clear flag in the loop below means that
    // the run has ended or that none was started. The wait gives up after 2000 polls of 1 ms.
    app->opts.env.hooks.scout(*app, View(answering));
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(app->mu);
        if (!app->cache.scouting) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the scout run did not end";
  }
  int Count(const std::string& method) {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.path == "/v1/scout" && r.method == method;
    return n;
  }
  std::string Log() { return device::ReadFile(dir.Path() + "/logs/velmo.log").value_or(""); }
};

// Starts with one full run, then moves the clock and the App's state to check each reason for
// refusing another.
TEST_F(Scout, AtMostEveryThirtyMinutesAndNeverDuringASession) {
  SignIn();
  Fresh();
  ASSERT_EQ(Count("POST"), 1);
  // The post is the last request of a run, and Fresh has waited for the run's end, so back() is
  // the report.
  auto body = nlohmann::json::parse(svc->Requests().back().body);
  EXPECT_EQ(body["edges"].size(), 1u);
  EXPECT_EQ(body["edges"][0]["edge"], "e1");
  EXPECT_EQ(body["edges"][0]["p95_ms"], 14);
  ASSERT_EQ(body["candidates"].size(), 1u);
  EXPECT_EQ(body["candidates"][0]["id"], "c1");
  EXPECT_EQ(body["candidates"][0]["rtt_ms"], 12.5);
  EXPECT_THAT(Log(), HasSubstr("msg=scout edges=1 candidates=1 of=2"));

  // 29 minutes are refused; one more makes exactly 30, so from there on only the live session or
  // the starting slot can hold the run back.
  clock.Advance(29min);
  Fresh();
  EXPECT_EQ(Count("GET"), 1);
  clock.Advance(1min);
  {
    std::lock_guard lk(app->mu);
    app->live = std::make_shared<NoLive>();
  }
  Fresh();
  EXPECT_EQ(Count("GET"), 1);
  {
    std::lock_guard lk(app->mu);
    app->live.reset();
    // A start bringing a session up: its own forecast measures the edges.
    app->liveSlot = std::make_shared<LiveSlot>();
    app->liveSlot->starting = true;
  }
  Fresh();
  EXPECT_EQ(Count("GET"), 1);
  {
    std::lock_guard lk(app->mu);
    app->liveSlot->starting = false;
  }
  Fresh();
  // The refused calls left scoutAt alone, so the run goes ahead as soon as the start is over, with
  // no clock change.
  EXPECT_EQ(Count("GET"), 2);
  EXPECT_EQ(Count("POST"), 2);
}

// First neither sign-in nor session exists; then the sign-in is kept and only the device's token
// is cleared, which alone must stop the run before any request.
TEST_F(Scout, NeedsBothTokens) {
  Fresh();
  EXPECT_EQ(Count("GET"), 0);
  SignIn();
  {
    std::lock_guard lk(app->mu);
    app->id.Token.clear();
  }
  Fresh();
  EXPECT_EQ(Count("GET"), 0);
}

TEST_F(Scout, WithoutAnsweringEdgeMeasuresButSendsNothing) {
  SignIn();
  Fresh(false);
  EXPECT_EQ(Count("GET"), 1);
  // Both scripted targets were measured, although with no edge there is nothing to post.
  EXPECT_EQ(measured, 2);
  EXPECT_EQ(Count("POST"), 0);
}

// A target without an address, or one that cannot be read, is left out;
// the rest are measured.
TEST_F(Scout, ATargetWithoutAnAddressIsNotMeasured) {
  SignIn();
  svc->Script("GET", "/v1/scout",
              Answer{.body = R"([{"id":"c0","address":""},{"id":"c1","address":"192.0.2.1"},{"id":"c3"},)"
                             R"({"id":"c4","address":"not an address"},{"id":5,"address":"192.0.2.1"}])"});
  Fresh();
  // Of the five entries only c1 reaches the measurement: the others lack a usable address or, in
  // the last one, a text id.
  EXPECT_EQ(measured, 1);
  ASSERT_EQ(Count("POST"), 1);
  auto body = nlohmann::json::parse(svc->Requests().back().body);
  ASSERT_EQ(body["candidates"].size(), 1u);
  EXPECT_EQ(body["candidates"][0]["id"], "c1");
}

// An empty list still gives a report, with its edge and an empty candidates array rather than a
// missing or null one.
TEST_F(Scout, EmptyTargetListAndFailures) {
  SignIn();
  svc->Script("GET", "/v1/scout", Answer{.body = "[]"});
  Fresh();
  ASSERT_EQ(Count("POST"), 1);
  EXPECT_EQ(nlohmann::json::parse(svc->Requests().back().body)["candidates"], nlohmann::json::array());
  EXPECT_THAT(Log(), HasSubstr("msg=scout edges=1 candidates=0 of=0"));

  // A failed run also waits 30 minutes.
  clock.Advance(30min);
  svc->Script("GET", "/v1/scout", fakeservice::ErrorAnswer(500, "internal", "down"));
  Fresh();
  EXPECT_THAT(Log(), HasSubstr("msg=\"scout targets\" error="));
  clock.Advance(29min);
  Fresh();
  // The failed request was the second GET; 29 minutes after it there is no third.
  EXPECT_EQ(Count("GET"), 2);
}

TEST_F(Scout, ManyTargetsAFewAtATimeAndAShortageLeavesOnlyThatTargetOut) {
  SignIn();
  std::string list = "[";
  for (int i = 0; i < 200; ++i) list += Cat(i ? "," : "", R"({"id":"t)", i, R"(","address":"10.0.0.)", i, R"("})");
  list += "]";
  svc->Script("GET", "/v1/scout", Answer{.body = list});
  Fresh();
  // The 200 targets overlap through the 2 ms sleep, and the highest number seen at once must stay
  // within kAtOnce.
  EXPECT_LE(most.load(), static_cast<int>(kAtOnce));
  ASSERT_EQ(Count("POST"), 1);
  auto body = nlohmann::json::parse(svc->Requests().back().body);
  ASSERT_EQ(body["candidates"].size(), 200u);
  std::set<std::string> ids;
  for (const auto& c : body["candidates"]) ids.insert(c["id"].get<std::string>());
  // 200 distinct ids show that no result was lost or written to another target's slot while the
  // threads ran.
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_TRUE(ids.count("t0") && ids.count("t199"));

  // Out of descriptors for one target: that target is left out, the rest
  // are reported.
  clock.Advance(30min);
  // Changed between runs, when no measuring thread reads it; t5 has this address, so 199 of the
  // 200 candidates remain.
  exhausted = "10.0.0.5";
  Fresh();
  EXPECT_EQ(Count("GET"), 2);
  ASSERT_EQ(Count("POST"), 2);
  body = nlohmann::json::parse(svc->Requests().back().body);
  ids.clear();
  for (const auto& c : body["candidates"]) ids.insert(c["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 199u);
  EXPECT_FALSE(ids.count("t5"));
}

}  // namespace
}  // namespace velmo::desktop
