// The threads of this process as the system sees them, for a test that must
// know a thread is waiting inside a call of the system before it acts (a
// close that has to wake it, say) instead of guessing with a sleep.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/clock.h"

namespace velmo::testing {

// The calling thread's id as the system knows it.
int ThreadId();

// True when thread tid of this process is blocked inside one of the system
// calls numbered nrs (the numbers of <sys/syscall.h>).
bool BlockedIn(int tid, std::initializer_list<long> nrs);

// Runs each of calls on a thread of its own and waits until every one is
// blocked in one of nrs, then runs close on another thread and waits for it
// and for every call to return, each wait at most limit. Empty when all
// that happened; else what did not. A thread that is still stuck when the
// limit passes cannot be taken back: the process is aborted with the
// reason, as a failure that cannot hang the run.
std::string CloseWakesBlocked(const std::vector<std::function<void()>>& calls, const std::function<void()>& close,
                              std::initializer_list<long> nrs, Duration limit);

}  // namespace velmo::testing
