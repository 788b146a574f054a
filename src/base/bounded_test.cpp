/*
 * Runs ForEachBounded over ordinary and edge-case sizes, counting the calls per index and the peak
 * number in flight.
 */
#include "base/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo {
namespace {

TEST(ForEachBounded, EveryItemOnceAndNeverMoreThanTheLimitAtOnce) {
  struct Case {
    std::size_t n, limit;
  } cases[] = {{0, 4}, {1, 4}, {1000, 3}, {50, 1}, {5, 0}, {7, 100}};
  for (const auto& c : cases) {
    std::vector<int> calls(c.n, 0);
    std::atomic<int> now{0}, most{0};
    std::mutex mu;
    auto r = ForEachBounded(c.n, c.limit, [&](std::size_t i) {
      int in = ++now;
      // Raises most to in unless it is already as high; a failed exchange reloads m, so the loop
      // compares again with the newer peak.
      for (int m = most.load(); in > m && !most.compare_exchange_weak(m, in);) {
      }
      // Yielding while still counted in now gives other calls a chance to overlap.
      std::this_thread::yield();
      {
        std::lock_guard lk(mu);
        ++calls[i];
      }
      --now;
    });
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(calls, std::vector<int>(c.n, 1)) << c.n << " items, " << c.limit << " at once";
    EXPECT_LE(most.load(), static_cast<int>(std::max<std::size_t>(c.limit, 1))) << c.n << " items, " << c.limit << " at once";
  }
}

}  // namespace
}  // namespace velmo
