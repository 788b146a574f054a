// The start task of the installed copy, as Task Scheduler keeps it on
// Windows, and the Windows command-line quoting the elevated relaunch uses.
// Pure functions: the Windows adapter writes and runs what they make.
// task_windows.cpp registers the definition through the Task Scheduler's COM
// interface (ITaskFolder::RegisterTask takes it as text, so it is never
// written to a file that could be swapped before registering) and runs it
// with IRegisteredTask::Run; the uninstaller removes the folder's tasks with
// PowerShell's Unregister-ScheduledTask.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/core/winproc.h"

namespace velmo::startup {

inline constexpr std::string_view kTaskFolder = "\\Velmo\\";

// "\Velmo\" (or another folder) followed by the user's security identifier.
std::string TaskName(std::string_view sid, std::string_view folder = kTaskFolder);

// "&", "<", ">", '"' and "'" as XML entities.
std::string XMLEscape(std::string_view s);

// The task's definition (UTF-8 text; it declares UTF-16, the encoding of
// the file it is written to).
std::string TaskXML(std::string_view sid, std::string_view command, std::string_view workDir);

// text as UTF-16 little-endian with a byte-order mark. Invalid UTF-8 bytes
// become U+FFFD.
std::string UTF16File(std::string_view text);

// The Windows command-line quoting (desktop/core/winproc.h).
using desktop::JoinArgs;

// ---- Windows (task_windows.cpp) ----

// The current user's security identifier ("S-1-5-...").
Result<std::string> UserSID();
// The start task that runs exe in dir: registered anew when force is set,
// else only when it is missing. The definition goes to the Task Scheduler
// as text over its own interface, never through a file.
Result<void> EnsureTask(const std::string& exe, const std::string& dir, bool force);
// The same for the task of sid in folder; tests use a folder of their own.
Result<void> EnsureTaskIn(std::string_view folder, const std::string& sid, const std::string& exe,
                          const std::string& dir, bool force);
// The definition the Task Scheduler keeps for the task name, and its removal
// (for tests).
Result<std::string> RegisteredDefinition(const std::string& name);
Result<void> DeleteTask(const std::string& name);
// Starts the user's start task; it runs the installed copy elevated, without
// arguments.
Result<void> RunTask();
// Removes every task of the task folder; the result is not checked.
void RemoveTasks();
// The PowerShell command that removes the folder's tasks.
std::string RemoveTasksCommand();

}  // namespace velmo::startup
