// Statistics of a live session's ping series and the minute summary line of
// its pings. Everything here is pure; the session calls it with its samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apitypes/report.h"
#include "base/log.h"

namespace velmo::desktop {

// One second of a live session: the time (Unix milliseconds) and three round
// trips in milliseconds, through the tunnel (o), direct (d) and to the home
// gateway (h). An unanswered ping is nullopt.
struct LiveSample {
  std::int64_t t = 0;
  std::optional<double> o;
  std::optional<double> d;
  std::optional<double> h;
  friend bool operator==(const LiveSample&, const LiveSample&) = default;
};

// Optional round trips in time order, one per second; nullopt is a lost ping.
using PingSeries = std::vector<std::optional<double>>;

// One column of the samples: &LiveSample::o, ::d or ::h.
PingSeries Column(std::span<const LiveSample> samples, std::optional<double> LiveSample::*col);

// Ten times the value rounded to a whole number (halves away from zero),
// divided by ten.
double round1(double v);

// Count, median, 95th percentile, jitter, spikes and loss of a series; all
// figures but the counts rounded with round1.
apitypes::PingStats pingStats(const PingSeries& series);

// The spread rule: the 95th percentile is at least the spike margin above the
// median (both rounded figures). Loss does not count.
bool jump(const apitypes::PingStats& s);

// "median/p95/max" of answered round trips, each without decimals; "-" for
// none. Only for the log.
std::string spread(std::vector<double> values);

// The last n samples (all of them when there are fewer), in time order.
std::span<const LiveSample> recent(std::span<const LiveSample> all, std::size_t n);

// The session summary's ping figures, unrounded: the mean of the answered
// pings, the mean change between answered neighbours and the share of
// samples without an answer, through the tunnel (o) and direct (d); 0 where
// there is nothing to divide by.
struct SummaryFigures {
  std::int64_t samples = 0;
  double avgO = 0, avgD = 0;
  double jitO = 0, jitD = 0;
  double lossO = 0, lossD = 0;
  friend bool operator==(const SummaryFigures&, const SummaryFigures&) = default;
};
SummaryFigures summarize(std::span<const LiveSample> all);

// The figures of the minute line of the pings.
struct MinuteLine {
  std::int64_t seconds = 0;
  std::string via, direct, home;
  std::string lossVia, lossDirect;
  friend bool operator==(const MinuteLine&, const MinuteLine&) = default;
};

// The samples of the last 60 s before nowMs (walking back from the newest
// while a sample's time is not below the limit), summarised; nullopt when
// there is none.
std::optional<MinuteLine> minuteLine(std::span<const LiveSample> all, std::int64_t nowMs);

// Writes "live ping minute" at info level.
void logMinute(const Logger& log, const MinuteLine& m, std::string_view target, std::uint16_t udpPort);

}  // namespace velmo::desktop
