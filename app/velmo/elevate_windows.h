// The two ways the Windows relaunch starts the elevated copy, each with the
// system call it makes given, so that a test can stand in for the shell and
// the start task (elevate_windows.cpp).
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::startup {

using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
using AllowForegroundFn = BOOL(WINAPI*)(DWORD);

// Starts exe elevated with args in its own folder through shellExecute with
// the "runas" verb, on a thread that has COM as the shell asks
// (CoInitializeEx, apartment-threaded, no OLE1 DDE) for the call's length;
// does not wait for the copy. A refused prompt is Cancelled().
Result<void> RunAsWith(ShellExecuteExFn shellExecute, const std::string& exe, const std::vector<std::string>& args);

// Runs the start task through run, having first let any process take the
// foreground (allow(ASFW_ANY)): the Task Scheduler, not this process, starts
// the elevated copy, whose window would otherwise open behind the others.
Result<void> RunTaskWith(AllowForegroundFn allow, const std::function<Result<void>()>& run);

}  // namespace velmo::startup
