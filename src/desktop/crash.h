// Fatal failures of the program written to crash.log, and the notice that the
// user's session ends.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velmo::desktop {

// From now on an uncaught exception (std::terminate) or a fatal signal appends
// the failure and the failing thread's stack, one frame a line, to path, then
// ends the program as it would have ended. A later call moves the output.
Result<void> CaptureCrashes(const std::string& path);

// Calls cb with "shutdown" or "sign-out" when the user's session ends under
// the program (on this system: SIGTERM, which the session manager sends at
// log-out and shutdown; the program then ends as the signal asks). A later
// call replaces the callback; every call gives the first call's outcome.
Result<void> WatchSessionEnd(std::function<void(const std::string& how)> cb);

}  // namespace velmo::desktop
