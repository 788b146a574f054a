// Waiting in tests for what another process or thread brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"

namespace velmo::testing {

// Looks at cond every step (50 ms unless told) until it holds or limit has
// passed; true when it held. The limit is a bound for a machine that runs
// much else beside the test, never the time the test expects.
inline bool WaitFor(const std::function<bool()>& cond, Duration limit,
                    Duration step = std::chrono::milliseconds(50)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace velmo::testing
