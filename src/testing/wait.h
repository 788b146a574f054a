// Waiting in tests for what another process or thread brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"

namespace velmo::testing {

// Looks at cond every 50 ms until it holds or limit has passed; true when
// it held.
inline bool WaitFor(const std::function<bool()>& cond, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace velmo::testing
