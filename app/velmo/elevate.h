// Rights for the tunnel adapter and the routes: the program relaunches itself
// elevated when it lacks them. On Linux "elevated" is root, and the relaunch
// goes through pkexec (polkit's prompt), keeping the display variables. On
// Windows (elevate_windows.cpp) the token's TokenElevation says; the relaunch
// runs the start task when this is the installed copy, else ShellExecuteExW
// with "runas" and the arguments joined by the Windows rules (task.h
// JoinArgs), and waits; a refused prompt (error 1223) is Cancelled.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::startup {

// The user refused the elevation prompt (or closed the splash): the program
// ends without a box. Its text is "cancelled".
Error Cancelled();
bool IsCancelled(const Error& e);

bool Elevated();

// The argument vector that starts exe with args as root through pkexec,
// carrying the display over (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY made
// absolute with XDG_RUNTIME_DIR) and nothing that names the user's folders:
// the elevated copy finds those from the account pkexec names
// (base/userdirs.h); env looks variables up. env(1) takes every word with "=" before the program for an
// assignment, so the program's path goes to a fixed shell command as its $0
// and no character of it is read as syntax.
std::vector<std::string> PkexecArgv(const std::string& exe, const std::vector<std::string>& args,
                                    const std::function<std::optional<std::string>(const std::string&)>& env);

// Starts the program again elevated, through the start task when allowTask
// holds and this is the installed copy (the installed copy then starts
// without arguments), else with the same arguments. Success means the
// elevated copy has started (this one then ends with exit code 0); a
// refused prompt is Cancelled().
Result<void> Relaunch(const std::vector<std::string>& args, bool allowTask);

}  // namespace velmo::startup
