/*
 * Pins the ping statistics to hand-worked numbers. The cases sit on the edges of each rule: empty
 * and fully lost series, values just under and exactly at the spike margin, and halves in
 * rounding. The last test takes a minute of samples through minuteLine and on into the written log
 * line.
 */
#include "desktop/live/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

using apitypes::PingStats;
using ::testing::HasSubstr;
constexpr std::nullopt_t lost = std::nullopt;

// Positional, so each table row reads count, median, 95th percentile, jitter, spikes, loss.
PingStats Stats(std::int64_t n, double med, double p95, double jit, std::int64_t spikes, double loss) {
  PingStats s;
  s.Samples = n;
  s.MedianMs = med;
  s.P95Ms = p95;
  s.JitterMs = jit;
  s.Spikes = spikes;
  s.LossPct = loss;
  return s;
}

TEST(PingStats, Table) {
  struct Case {
    const char* name;
    PingSeries in;
    PingStats want;
  };
  PingSeries allLost(60, lost);
  PingSeries twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  // For 1 to 100 the median 50.5 gives a margin of 10.1, so 61 to 100 are the 40 spikes. For 1 to
  // 20 the floor of 10 asks for 20.5, which no value reaches.
  PingSeries hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  const Case cases[] = {
      {"empty", {}, Stats(0, 0, 0, 0, 0, 0)},
      {"all lost", allLost, Stats(60, 0, 0, 0, 0, 100)},
      {"one answered", {lost, 35.0, lost}, Stats(3, 35, 35, 0, 0, 66.7)},
      {"jitter skips lost", {10.0, lost, 20.0, 16.0}, Stats(4, 16, 20, 7, 0, 25)},
      {"even median", {1.0, 2.0, 3.0, 4.0}, Stats(4, 2.5, 4, 1, 0, 0)},
      // 19th smallest of 20, 95th of 100; spikes: v - median >= max(10, median/5).
      {"p95 of 20", twenty, Stats(20, 10.5, 19, 1, 0, 0)},
      {"p95 of 100", hundred, Stats(100, 50.5, 95, 1, 40, 0)},
      {"spike at 10 over 20", {20.0, 20.0, 30.0}, Stats(3, 20, 30, 5, 1, 0)},
      {"no spike below 10 over 20", {20.0, 29.9, 20.0}, Stats(3, 20, 29.9, 9.9, 0, 0)},
      {"margin 20 at median 100", {100.0, 100.0, 119.9, 120.0, 100.0}, Stats(5, 100, 120, 10, 1, 0)},
      {"rounding", {2.25, 2.25}, Stats(2, 2.3, 2.3, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // The copy shows that pingStats leaves its input as it was, sorting included.
    PingSeries copy = c.in;
    EXPECT_EQ(pingStats(c.in), c.want) << c.name;
    EXPECT_EQ(c.in, copy) << c.name;
  }
}

TEST(PingStats, Round1HalvesAwayFromZero) {
  // 2.25 and 22.5 are both exact in binary, so this is a true half and not a value slightly off
  // it.
  EXPECT_EQ(round1(2.25), 2.3);
  EXPECT_EQ(round1(-2.25), -2.3);
  EXPECT_EQ(round1(66.666), 66.7);
  EXPECT_EQ(round1(0.04), 0);
}

TEST(PingStats, JumpAtTheMargin) {
  struct Case {
    double med, p95;
    bool want;
  } cases[] = {
      {40, 50, true}, {40, 49.9, false}, {100, 120, true}, {100, 119.9, false}, {0, 0, false}, {0, 10, true},
  };
  // Wherever the median is above zero, Steady has to be the exact opposite of jump; the zero
  // medians are left out of that comparison.
  for (const auto& c : cases) {
    PingStats s = Stats(10, c.med, c.p95, 0, 0, 0);
    EXPECT_EQ(jump(s), c.want) << c.med << " " << c.p95;
    if (c.med > 0) {
      EXPECT_EQ(s.Steady(), !c.want);
    }
  }
  // Loss is not part of the rule.
  EXPECT_FALSE(jump(Stats(10, 40, 41, 0, 0, 90)));
}

TEST(PingStats, Spread) {
  EXPECT_EQ(spread({}), "-");
  // 12.5 is an exact tie, which %.0f prints as the even 12, unlike round1, which moves halves away
  // from zero.
  EXPECT_EQ(spread({12.5}), "12/12/12");
  // Three values give index 1 for 0.5 (1.5 cut down) and index 2 for 0.95 (2.85 cut down), so the
  // 95th percentile equals the maximum.
  EXPECT_EQ(spread({30, 10, 20}), "20/30/30");
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(spread(twenty), "11/20/20");
}

TEST(PingStats, RecentAndColumn) {
  std::vector<LiveSample> all{{1, 1.0, lost, 3.0}, {2, lost, 2.0, lost}, {3, 5.0, lost, lost}};
  EXPECT_EQ(recent(all, 2).size(), 2u);
  EXPECT_EQ(recent(all, 2).front().t, 2);
  EXPECT_EQ(recent(all, 30).size(), 3u);
  EXPECT_EQ(Column(all, &LiveSample::o), (PingSeries{1.0, lost, 5.0}));
  EXPECT_EQ(Column(all, &LiveSample::h), (PingSeries{3.0, lost, lost}));
}

TEST(Summary, Figures) {
  // Through the tunnel the answers are 10, 14 and 12: changes of 4 and 2 average to 3, and one of
  // four samples lost is 25.
  std::vector<LiveSample> all{{1, 10.0, lost, lost}, {2, lost, 5.0, lost}, {3, 14.0, lost, lost}, {4, 12.0, lost, lost}};
  SummaryFigures f = summarize(all);
  EXPECT_EQ(f.samples, 4);
  EXPECT_EQ(f.avgO, 12);
  EXPECT_EQ(f.jitO, 3);
  EXPECT_EQ(f.lossO, 25);
  EXPECT_EQ(f.avgD, 5);
  EXPECT_EQ(f.jitD, 0);  // one answer: no change to average
  EXPECT_EQ(f.lossD, 75);
  // Nothing recorded: all zero; nothing answered: loss 100, the rest zero.
  EXPECT_EQ(summarize({}), SummaryFigures{});
  std::vector<LiveSample> silent{{1, lost, lost, 3.0}};
  // The home answer of 3 changes nothing here, as the summary covers only the o and d columns.
  EXPECT_EQ(summarize(silent), (SummaryFigures{1, 0, 0, 0, 0, 100, 100}));
}

TEST(MinuteLog, Figures) {
  const std::int64_t now = 1'000'000;
  std::vector<LiveSample> all;
  // An old sample outside the minute, then 60 inside it: 57 answered via,
  // no direct answer, home on every second.
  all.push_back({now - 61'000, 500.0, 500.0, 500.0});
  // The times run from now - 59 s to now. The 57 tunnel answers hold 19 each of 30, 31 and 32, so
  // sorted index 28 is 31 and index 54 is 32; 3 lost of 60 make 5%.
  for (int i = 0; i < 60; ++i) {
    LiveSample s{now - 59'000 + i * 1000, i < 57 ? std::optional<double>(30 + i % 3) : lost, lost, 2.0};
    all.push_back(s);
  }
  auto m = minuteLine(all, now);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seconds, 60);
  EXPECT_EQ(m->lossVia, "5%");
  EXPECT_EQ(m->lossDirect, "-");
  EXPECT_EQ(m->via, "31/32/32");
  EXPECT_EQ(m->direct, "-");
  EXPECT_EQ(m->home, "2/2/2");

  // The limit moves to now + 140 s, past the newest sample, so the walk back ends at once and
  // there is no line.
  EXPECT_FALSE(minuteLine(all, now + 200'000));
  EXPECT_FALSE(minuteLine({}, now));

  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::Info);
  logMinute(log, *m, "203.0.113.7", 27015);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr("msg=\"live ping minute\" target=203.0.113.7 udp_port=27015 seconds=60 "
                                          "via=31/32/32 direct=- home=2/2/2 loss_via=5% loss_direct=-"));
}

}  // namespace
}  // namespace velmo::desktop
