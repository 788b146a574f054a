/*
 * Checks buildMatch field by field and sendMatchTries against a fake clock. The fixture holds a
 * session that just qualifies for a report, and each test changes only the inputs it is about. The
 * sending test runs the function on its own thread, because it blocks between tries until the test
 * moves the clock or cancels the context.
 */
#include "desktop/live/match.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apitypes/error.h"

namespace velmo::desktop {
namespace {

// Makes n samples one second apart, all with the same o, d and h, so each median equals the value
// passed in.
std::vector<LiveSample> Samples(int n, std::optional<double> o, std::optional<double> d = 20.0,
                                std::optional<double> h = 1.0) {
  std::vector<LiveSample> out;
  for (int i = 0; i < n; ++i) out.push_back({1000 * i, o, d, h});
  return out;
}

apitypes::AppRoute Route(std::string game, std::string region, std::string exit) {
  apitypes::AppRoute r;
  r.Game = std::move(game);
  r.Region = std::move(region);
  r.Exit = std::move(exit);
  return r;
}

struct MatchTest : ::testing::Test {
  // Exactly kMatchMinSamples, so one sample fewer loses the report. MatchInput holds only a span,
  // so the fixture must own the vector.
  std::vector<LiveSample> all = Samples(60, 30.0);
  MatchInput in;
  void SetUp() override {
    in.appVersion = "1.13.1";
    in.game = "cs2";
    in.viewRegion = "eu";
    in.viewExit = "fra";
    in.edge = "edge-1";
    in.durationMs = 125'900;
    in.all = all;
    in.failovers = 2;
    in.copies.Copies = 500;
  }
};

TEST_F(MatchTest, Fields) {
  auto m = buildMatch(in);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->AppVersion, "1.13.1");
  EXPECT_EQ(m->Game, "cs2");
  EXPECT_EQ(m->Region, "eu");
  EXPECT_EQ(m->Exit, "fra");
  EXPECT_EQ(m->Edge, "edge-1");
  EXPECT_FALSE(m->Direct);
  EXPECT_EQ(m->DurationS, 125);
  EXPECT_EQ(m->Via.Samples, 60);
  EXPECT_EQ(m->Via.MedianMs, 30);
  EXPECT_EQ(m->ISP.MedianMs, 20);
  EXPECT_EQ(m->Copies, 500u);
  EXPECT_EQ(m->Saved, 0u);
  EXPECT_EQ(m->Failovers, 2);
  EXPECT_FALSE(m->Home);
  EXPECT_FALSE(m->Relay);
  EXPECT_FALSE(m->Background);
}

TEST_F(MatchTest, NoReport) {
  // A named vector, since a span over a temporary would dangle by the time buildMatch reads it.
  auto short59 = Samples(59, 30.0);
  in.all = short59;
  EXPECT_FALSE(buildMatch(in));
  auto lost = Samples(60, std::nullopt);
  in.all = lost;
  EXPECT_FALSE(buildMatch(in));
}

TEST_F(MatchTest, ActiveRegion) {
  in.active = "us";
  // The first route has the right region but another game, and the last the right game but another
  // region. Only the middle one matches on both, which gives "nyc".
  in.viewApps = {Route("discord", "us", "x"), Route("cs2", "us", "nyc"), Route("cs2", "eu", "fra")};
  auto m = buildMatch(in);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Region, "us");
  EXPECT_EQ(m->Exit, "nyc");
  // Takes out the one full match; the exit must then be empty and not fall back to the view's
  // "fra".
  in.viewApps.erase(in.viewApps.begin() + 1);
  m = buildMatch(in);
  EXPECT_EQ(m->Region, "us");
  EXPECT_EQ(m->Exit, "");
}

TEST_F(MatchTest, Home) {
  // One spiky check is below the two that set Spiky.
  in.home = MatchInput::Home{"wifi", true, false, 1, apitypes::WiFiReport{}};
  auto m = buildMatch(in);
  ASSERT_TRUE(m && m->Home);
  EXPECT_EQ(m->Home->Link, "wifi");
  EXPECT_TRUE(m->Home->Router);
  EXPECT_EQ(m->Home->Ping.MedianMs, 1);
  EXPECT_FALSE(m->Home->Spiky);
  EXPECT_TRUE(m->Home->WiFi);
  in.home->spikyChecks = 2;
  EXPECT_TRUE(buildMatch(in)->Home->Spiky);
  // A silent router drops the whole home section, even with spiky checks counted.
  in.home->silent = true;
  EXPECT_FALSE(buildMatch(in)->Home);
}

TEST_F(MatchTest, RelayAndBackground) {
  in.relay = apitypes::RelayParams{"relay-7", "", "", {}};
  in.copies.Pairs = 10;
  in.copies.Rescued = 3;
  in.copies.Singles = 100;
  in.copies.RelayCopies = 50;
  in.copies.RelayFirst = 5;
  in.copies.RelayOnly = 1;
  // Both peaks stay under 1 Mbps, so traffic alone brings no background section.
  in.bgMaxDown = 0.9;
  in.bgMaxUp = 0.9;
  auto m = buildMatch(in);
  ASSERT_TRUE(m && m->Relay);
  // The last number is pairs, rescued and singles together: 10 + 3 + 100 = 113.
  EXPECT_EQ(*m->Relay, (apitypes::RelayReport{"relay-7", 50, 5, 1, 113}));
  EXPECT_EQ(m->Saved, in.copies.Saved());
  EXPECT_FALSE(m->Background);

  // Throttling is enough by itself, and the small peaks are then reported too.
  in.throttled = true;
  m = buildMatch(in);
  ASSERT_TRUE(m->Background);
  EXPECT_TRUE(m->Background->Throttled);
  EXPECT_EQ(m->Background->DownMbps, 0.9);

  in.throttled = false;
  // One peak over 1 brings in both: 12.345 is rounded to 12.3, and the 0.9 upward goes along.
  in.bgMaxDown = 12.345;
  in.bgBusyS = 40;
  in.bgApps = {"steam.exe"};
  m = buildMatch(in);
  ASSERT_TRUE(m->Background);
  EXPECT_EQ(*m->Background, (apitypes::BackgroundReport{12.3, 0.9, 40, {"steam.exe"}, false}));
}

TEST(SendMatch, TriesAndRetry) {
  using namespace std::chrono_literals;
  apitypes::MatchReport report;
  report.Game = "cs2";
  report.Region = "eu";
  report.Via.MedianMs = 31.5;
  struct Case {
    const char* name;
    std::vector<Result<void>> answers;
    int wantCalls;
    const char* wantLine;
  };
  const Case cases[] = {
      {"success", {Ok()}, 1, "msg=\"match reported\" game=cs2 region=eu ping=31.5"},
      {"service refusal is final", {Fail(apitypes::ToError(apitypes::Error::FromStatus(500, "oops")))}, 1,
       "msg=\"match report\""},
      {"no answer, then success", {Fail(Errc::Unavailable, "connection refused"), Ok()}, 2, "match reported"},
      {"no answer twice", {Fail(Errc::Timeout, "deadline"), Fail(Errc::Timeout, "deadline")}, 2, "match report"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto sink = std::make_shared<MemorySink>();
    Logger log(sink, Level::Info);
    // Atomic because the sending thread raises it while this thread reads it.
    std::atomic<int> calls = 0;
    MatchSendFn send = [&](const Context&, const apitypes::MatchReport& r) -> Result<void> {
      EXPECT_EQ(r, report);
      // A call beyond the scripted answers makes at() throw, so an extra try can't pass unnoticed.
      return c.answers.at(static_cast<std::size_t>(calls++));
    };
    std::atomic<bool> done = false;
    std::thread t([&] {
      sendMatchTries(Context::Background(), clock, log, report, send);
      done = true;
    });
    // The clock may move only once the sender is asleep; an earlier advance would not count
    // towards its wait. 59 s must not wake it, and one more second makes the full 60.
    if (c.wantCalls == 2) {
      while (clock.Sleepers() == 0) std::this_thread::yield();
      EXPECT_EQ(calls.load(), 1) << c.name;
      clock.Advance(59s);
      EXPECT_EQ(calls.load(), 1) << c.name;
      clock.Advance(1s);
    }
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(calls.load(), c.wantCalls) << c.name;
    ASSERT_FALSE(sink->Lines().empty()) << c.name;
    EXPECT_NE(sink->Lines().back().find(c.wantLine), std::string::npos) << c.name << ": " << sink->Lines().back();
    // Each try logs one line, so the number of lines equals the number of calls.
    EXPECT_EQ(sink->Lines().size(), static_cast<std::size_t>(c.wantCalls)) << c.name;
  }
  // A cancelled context ends the wait for the second try.
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  std::thread t([&, c = ctx] {
    sendMatchTries(c, clock, Logger(), report, [&](const Context&, const apitypes::MatchReport&) -> Result<void> {
      ++calls;
      return Fail(Errc::Timeout, "deadline");
    });
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // The clock is never advanced here, so only the cancel can end the sleep and let join return.
  cancel();
  t.join();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmo::desktop
