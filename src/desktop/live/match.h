// The match report: the summary of a whole live session for the service,
// built once at the stop from the session's samples and counters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "antiloss/options.h"
#include "apitypes/connect.h"
#include "apitypes/report.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "desktop/live/stats.h"

namespace velmo::desktop {

// What the report reads of a session, gathered by the stop under the
// session's mutex.
struct MatchInput {
  std::string appVersion;
  std::string game;
  std::string viewRegion;  // the region the session's view shows
  std::string viewExit;
  std::string active;  // the region adaptive routing moved to; empty: none
  // With an active region: the first sample of `all` that pings its target
  // (0: all of them).
  std::size_t activeFrom = 0;
  std::vector<apitypes::AppRoute> viewApps;
  std::string edge;  // of the current route
  std::int64_t durationMs = 0;
  std::span<const LiveSample> all;
  antiloss::Stats copies;
  std::int64_t failovers = 0;

  struct Home {
    std::string link;
    bool router = false;
    bool silent = false;
    std::int64_t spikyChecks = 0;
    std::optional<apitypes::WiFiReport> wifi;
  };
  std::optional<Home> home;  // none: no gateway known

  std::optional<apitypes::RelayParams> relay;

  double bgMaxDown = 0, bgMaxUp = 0;  // Mbps
  std::int64_t bgBusyS = 0;
  std::vector<std::string> bgApps;
  bool throttled = false;  // updates were slowed for the session
};

inline constexpr std::int64_t kMatchMinSamples = 60;

// The report, or none for a session under 60 recorded seconds or without a
// positive played median.
std::optional<apitypes::MatchReport> buildMatch(const MatchInput& in);

using MatchSendFn = std::function<Result<void>(const Context&, const apitypes::MatchReport&)>;

inline constexpr Duration kMatchTimeout = std::chrono::seconds(30);
inline constexpr Duration kMatchRetryAfter = std::chrono::seconds(60);

// Sends the report with at most two tries, each under 30 s of its own; the
// second, 60 s after the first, only when the service gave no answer (a
// coded refusal ends the sending). Runs on the caller's task until done or
// until ctx ends; the App runs it in a task of its own.
void sendMatchTries(const ContextPtr& ctx, Clock& clock, const Logger& log, const apitypes::MatchReport& report,
                    const MatchSendFn& send);

}  // namespace velmo::desktop
