// The paced run of a prober: numbered requests at a steady pace, a time-out
// per request, every result handed to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "probe/prober.h"
#include "probe/stats.h"

namespace velmo::probe {

struct RunConfig {
  std::chrono::nanoseconds Interval{};  // between sends; 20 ms when 0 or less
  std::chrono::nanoseconds Jitter{};    // random extra delay in [0, Jitter) per interval
  int Count = 0;                        // requests to send; no limit when 0 or less
  std::chrono::nanoseconds Duration{};  // stop sending this long after the start; no limit when 0 or less
  std::chrono::nanoseconds Timeout{};   // wait for one reply; 1 s when 0 or less
  RecvStats* Stats = nullptr;           // filled by the run when set
};

// Called for every request once: answered (RTT set), late (RTT set and
// Lost) or expired (Lost, RTT 0). Calls never overlap; they run under the
// run's lock, so they must be short and must not call back into the run.
using SampleFunc = std::function<void(const Sample&)>;

// Drives p until Count requests went out, Duration passed or ctx ended, waits
// up to Timeout for the outstanding replies and closes p. Its receiving task
// has ended before p is closed and before Run returns. The end of ctx is no
// failure; a send or receive failure that is not passing is.
Result<void> Run(const Context& ctx, Prober& p, const SampleFunc& on_sample, RunConfig cfg);

// Run with its samples summarised; a failed run still gives the summary of
// what it measured.
std::pair<Summary, Result<void>> Measure(const Context& ctx, Prober& p, const SampleFunc& on_sample, const RunConfig& cfg);

}  // namespace velmo::probe
