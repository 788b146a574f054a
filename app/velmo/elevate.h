// Rights for the tunnel adapter and the routes: the program relaunches itself
// elevated when it lacks them. On Linux "elevated" is root, and the relaunch
// goes through pkexec (polkit's prompt), keeping the display variables.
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
// carrying DISPLAY, XAUTHORITY and WAYLAND_DISPLAY (made absolute with
// XDG_RUNTIME_DIR) over; env looks variables up.
std::vector<std::string> PkexecArgv(const std::string& exe, const std::vector<std::string>& args,
                                    const std::function<std::optional<std::string>(const std::string&)>& env);

// Starts the program again elevated and waits for that run: through the start
// task when allowTask holds and this is the installed copy (the installed
// copy then starts without arguments), else with the same arguments. The
// result is the elevated run's exit code; a refused prompt is Cancelled().
Result<int> Relaunch(const std::vector<std::string>& args, bool allowTask);

}  // namespace velmo::startup
