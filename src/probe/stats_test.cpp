/*
 * Tests the statistics on round trips given in milliseconds, and the JSON form of the receive
 * counters. A table of cases checks the summary field by field, and a second test feeds one set of
 * samples in two orders, directly and through the collector. The last test writes the counters,
 * reads them back and compares.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "probe/stats.h"

namespace velmo::probe {
namespace {

// Samples from round trips in ms, numbered from 1; a negative value is lost.
std::vector<Sample> Of(std::vector<double> ms) {
  std::vector<Sample> out;
  std::uint64_t seq = 1;
  for (double v : ms) {
    Sample s;
    s.Seq = seq++;
    s.Lost = v < 0;
    // Rounds to whole nanoseconds, so 12.5 becomes 12500000; a lost sample keeps a zero round
    // trip.
    if (!s.Lost) s.RTT = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(v * 1e6)));
    out.push_back(s);
  }
  return out;
}

// The percentiles expected here are interpolated: 10, 30, 20 sorts to 10, 20, 30, where the 95th
// lies at rank 2 * 0.95 = 1.9, so 20 + 0.9 * 10 = 29.
TEST(Summarize, Table) {
  struct Case {
    const char* name;
    std::vector<Sample> in;
    Summary want;
  } cases[] = {
      {"empty", {}, {}},
      {"10 20 30 40", Of({10, 20, 30, 40}),
       {.Sent = 4, .Received = 4, .LossPct = 0, .MinMs = 10, .MeanMs = 25, .MedianMs = 25, .P95Ms = 38.5, .P99Ms = 39.7,
        .MaxMs = 40, .StdDevMs = std::sqrt(125.0), .JitterMs = 10, .Spikes = 0}},
      {"one value", Of({12.5}),
       {.Sent = 1, .Received = 1, .MinMs = 12.5, .MeanMs = 12.5, .MedianMs = 12.5, .P95Ms = 12.5, .P99Ms = 12.5, .MaxMs = 12.5}},
      {"all lost", Of({-1, -1}), {.Sent = 2, .Received = 0, .LossPct = 100}},
      // Jitter runs over the answered values in number order: 10, 30, 20.
      {"lost in the middle", Of({10, -1, 30, 20}),
       {.Sent = 4, .Received = 3, .LossPct = 25, .MinMs = 10, .MeanMs = 20, .MedianMs = 20, .P95Ms = 29, .P99Ms = 29.8,
        .MaxMs = 30, .StdDevMs = std::sqrt(200.0 / 3), .JitterMs = 15}},
      // Above the median plus 30 ms is a spike; exactly at it is not.
      {"spikes", Of({10, 10, 10, 40, 41}),
       {.Sent = 5, .Received = 5, .MinMs = 10, .MeanMs = 22.2, .MedianMs = 10, .P95Ms = 40.8, .P99Ms = 40.96, .MaxMs = 41,
        .StdDevMs = std::sqrt((3 * 12.2 * 12.2 + 17.8 * 17.8 + 18.8 * 18.8) / 5), .JitterMs = 31.0 / 4, .Spikes = 1}},
  };
  for (const auto& c : cases) {
    Summary s = Summarize(c.in);
    EXPECT_EQ(s.Sent, c.want.Sent) << c.name;
    EXPECT_EQ(s.Received, c.want.Received) << c.name;
    EXPECT_EQ(s.Spikes, c.want.Spikes) << c.name;
    // Compared within 1e-9, since interpolation and square roots need not match the expected value
    // to the last bit.
    const std::pair<double, double> reals[] = {
        {s.LossPct, c.want.LossPct}, {s.MinMs, c.want.MinMs},       {s.MeanMs, c.want.MeanMs},
        {s.MedianMs, c.want.MedianMs}, {s.P95Ms, c.want.P95Ms},     {s.P99Ms, c.want.P99Ms},
        {s.MaxMs, c.want.MaxMs},       {s.StdDevMs, c.want.StdDevMs}, {s.JitterMs, c.want.JitterMs},
    };
    // Must keep the order of reals, as one index picks both the pair and its label.
    const char* names[] = {"loss", "min", "mean", "median", "p95", "p99", "max", "stddev", "jitter"};
    for (std::size_t i = 0; i < std::size(reals); ++i) EXPECT_NEAR(reals[i].first, reals[i].second, 1e-9) << c.name << " " << names[i];
  }
}

TEST(Summarize, OrderOfArrivalDoesNotMatter) {
  auto in = Of({10, 50, -1, 20, 60});
  auto reversed = in;
  std::reverse(reversed.begin(), reversed.end());
  // Exact equality holds even for the doubles: once sorted by number, both inputs go through the
  // same additions in the same order.
  EXPECT_EQ(Summarize(reversed), Summarize(in));
  // The answered values are 10, 50, 20, 60 in number order; the lost third sample is skipped, so
  // 50 and 20 count as neighbours.
  EXPECT_NEAR(Summarize(in).JitterMs, (40 + 30 + 40) / 3.0, 1e-9);

  Collector c;
  for (const auto& s : reversed) c.Add(s);
  EXPECT_EQ(c.Samples().front().Seq, 5u) << "the collector keeps the order added";
  EXPECT_EQ(c.Summary(), Summarize(in));
}

TEST(RecvStatsJSON, KeysAndOmittedMaps) {
  RecvStats s;
  s.Replies = 3;
  s.Late = 1;
  // Zero counters are still written; only the empty maps disappear.
  EXPECT_EQ(ToJSON(s), R"({"replies":3,"late":1,"unmatched":0,"timeouts":0})");
  s.Rejected["probe: bad magic"] = 2;
  s.Errors["read udp4: connection refused"] = 1;
  std::string text = ToJSON(s);
  EXPECT_EQ(text, R"({"replies":3,"late":1,"unmatched":0,"timeouts":0,"rejected":{"probe: bad magic":2},"errors":{"read udp4: connection refused":1}})");
  auto back = FromJSON<RecvStats>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace velmo::probe
