// A thread that nobody joins.
#pragma once

#include <functional>

namespace velmo {

// Runs work on a thread of its own that is never joined: the work ends by
// itself and holds whatever it uses. The work begins only once its thread is
// detached, so a short one never ends first: the Windows threads runtime,
// when a thread ends before it is detached, hands that thread's record on to
// a later new thread while the first is still leaving, and the later thread
// then starts with nothing to run or cannot be joined. Throws
// std::system_error when the system refuses the thread, as std::thread does.
void StartDetached(std::function<void()> work);

}  // namespace velmo
