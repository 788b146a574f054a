// Running the system's own programs on Windows, hidden: the command line
// built by the rules the started program reads it with, PowerShell's
// arguments, and (in winproc_windows.cpp) the runner itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/core/sys.h"

namespace velmo::desktop {

// One command line from arguments by the Windows rules (the start task and the
// relaunch build theirs with it too): an empty argument as
// "", one with a blank or tab in double quotes, a double quote escaped with a
// backslash and the backslashes before it (or before a closing quote)
// doubled; joined by single blanks.
std::string JoinArgs(const std::vector<std::string>& args);

// powershell.exe's arguments for one run of command: no profile, no prompts,
// execution policy Bypass. Values inside command are quoted by the caller
// (quotePowerShell); the command line then carries the text by JoinArgs.
std::vector<std::string> PowerShellArgs(std::string_view command);

// True when s is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUTF8(std::string_view s);

// ---- Windows only (winproc_windows.cpp) ----

// Runs argv hidden (no window, no console; standard input empty), argv[0]
// found in the system folder or an absolute folder of PATH, never the
// current one; both output streams go through one pipe, read overlapped so
// that reading stops once the program has ended and gone quiet; the combined
// output (up to 1 MiB) and the run's error: it
// could not start, ended with a status other than 0, or was killed at the
// end of ctx.
CommandResult RunHidden(const Context& ctx, const std::vector<std::string>& argv);

// Console output as text: kept when it is UTF-8, else read as IBM 866.
std::string DecodeOEM(const std::string& bytes);

// The hidden PowerShell run of command, bound to ctx; a failed run's error
// carries the trimmed output: "<error>: <output>".
Result<void> RunPowerShell(const Context& ctx, std::string_view command);

}  // namespace velmo::desktop
