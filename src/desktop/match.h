// The match report: the summary of a whole live session for the service,
// built once at the stop from the session's samples and counters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "antiloss/options.h"
#include "apitypes/connect.h"
#include "apitypes/report.h"
#include "desktop/live_stats.h"

namespace velmo::desktop {

// What the report reads of a session, gathered by the stop under the
// session's mutex.
struct MatchInput {
  std::string appVersion;
  std::string game;
  std::string viewRegion;  // the region the session's view shows
  std::string viewExit;
  std::string active;  // the region adaptive routing moved to; empty: none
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

}  // namespace velmo::desktop
