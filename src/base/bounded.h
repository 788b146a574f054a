// Work over a list from outside, a bounded number of items at a time: a list
// of any length never starts more than a few threads, and a thread that the
// system refuses to start costs speed, never the program.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace velmo {

// How many items of one list the measurements run at once.
inline constexpr std::size_t kAtOnce = 32;

// Calls work(i) for every i below n, at most limit at a time: on the calling
// thread and on up to limit - 1 threads of its own, each taking the next
// index until none is left. Returns when every call has returned. When the
// system refuses a thread, the threads that run (at least the calling one)
// do its share; the refusal comes back as an Errc::Exhausted error once all
// the work is done.
Result<void> ForEachBounded(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& work);

}  // namespace velmo
