/*
 * Spreads the calls over the caller and helper threads, which all draw indices from one shared
 * atomic counter, so no index is handed out twice.
 */
#include "base/bounded.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace velmo {

Result<void> ForEachBounded(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  // The caller drains too, so one helper fewer is started: n 7 with limit 100 gives 6, n 5 with
  // limit 0 gives none, and n 0 stays at 0 instead of wrapping around.
  std::size_t helpers = std::min(std::max<std::size_t>(limit, 1), n);
  helpers = helpers > 0 ? helpers - 1 : 0;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  std::optional<Error> refused;
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error& e) {
      refused = Error(Errc::Exhausted, Cat("start a thread: ", e.what()));
      break;
    }
  }
  drain();
  for (auto& t : threads) t.join();
  if (refused) return Fail(*refused);
  return Ok();
}

}  // namespace velmo
