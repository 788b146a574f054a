// Fatal failures of the program written to crash.log, and the notice that the
// user's session ends.
//
// On Linux (crash_linux.cpp) the capture sets a std::terminate handler and
// handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an alternate
// stack; a frame is its demangled name and offset (programs that link
// velmo_desktop export their symbols with -rdynamic). On Windows
// (crash_windows.cpp) the file is opened with read/write/delete sharing;
// std::terminate writes "fatal: terminate called ..." and the unhandled-
// exception filter "fatal: exception 0x<code> ..."; then "stack:" and one
// "<module> +0x<offset>" a line, unwound from the failing context by the
// functions' unwind data; the filter then lets the program end as it would
// have.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmo::desktop {

// From now on an uncaught exception (std::terminate) or a fatal signal appends
// the failure and the failing thread's stack, one frame a line, to path, then
// ends the program as it would have ended. A later call moves the output.
Result<void> CaptureCrashes(const std::string& path);

// Calls cb when the user's session ends under the program: with "shutdown"
// or "sign-out" when the login manager announces it on the system bus (see
// login_watch.h), else with "shutdown" on a SIGTERM sent by the service
// manager (process 1 or the user's "systemd"), which stops the session's
// processes at log-out and shutdown; a SIGTERM from anyone else is a kill
// and calls nothing. Either way the program then ends as the signal asks. A
// later call replaces the callback; every call gives the first call's
// outcome, an error when the SIGTERM or the bus cannot be watched (the
// SIGTERM watch works without the bus; Errc::Unsupported when the system has
// no bus to watch).
Result<void> WatchSessionEnd(std::function<void(const std::string& how)> cb);

// The log lines that name what ends the user's session on this system: the
// watch that could not start, the system without the facility the watch asks
// (WatchSessionEnd answers Errc::Unsupported; a normal start there, told at
// info level with what the watch will not do), and the end itself.
struct SessionEndLines {
  const char* watchFailed;
  const char* notHere;
  const char* ends;
};
extern const SessionEndLines kSessionEndLines;

// Replaces the test of a SIGTERM's sender (the process id) by from_session;
// unset restores the service-manager test.
void SetSessionEndSenders(std::function<bool(std::int64_t pid)> from_session);

}  // namespace velmo::desktop
