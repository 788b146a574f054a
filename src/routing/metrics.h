// Measured or forecast quality of a path.
#pragma once

namespace velmo::routing {

struct Metrics {
  double RTTMs = 0;     // round-trip time, ms
  double JitterMs = 0;  // jitter, ms
  double LossPct = 0;   // loss, percent
  double P95Ms = 0;     // 95th percentile of the round-trip time, ms; 0: unknown

  friend bool operator==(const Metrics&, const Metrics&) = default;
};

}  // namespace velmo::routing
