// What the start-up needs of the installer: where the installed copy lives,
// the side modes and the start task. The installer itself comes with its own
// package; until then the side modes report that they are not built.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmo::startup {

std::string InstallDir();
std::string InstalledExe();
// The running executable's path, or "" when unknown.
std::string OwnExe();
// True when the running executable is the installed copy.
bool RunningInstalled();
// Waits up to 60 s for the process pid to end; ids below 1 are not waited for.
void WaitExit(std::int64_t pid);
void FinishUpdate();
Result<void> Uninstall(bool quiet);
Result<void> RunUpdate(std::int64_t pid);
// The start task of the installed copy; on Linux the desktop's autostart
// entry of the installed copy. Errors are dropped.
void EnsureStartTask();
// The autostart entry that starts exe.
std::string AutostartEntry(const std::string& exe);

}  // namespace velmo::startup
