// What the start-up needs of the installer: where the installed copy lives,
// the side modes and the start task, over the desktop package's installer.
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
// True when the running executable is the installed copy's staged
// successor, left by an update that could not replace the running program.
bool RunningStaged();
// Waits for pid, then completes the staged update (the staged program takes
// the installed copy's path and records version) and starts the installed
// copy; see desktop::RunStagedUpdate.
Result<void> RunStagedUpdate(std::int64_t pid, const std::string& version);
// Waits up to 60 s for the process pid to end; ids below 1 are not waited for.
void WaitExit(std::int64_t pid);
void FinishUpdate();
// Puts the installed executable back after an update cut off midway.
void RestoreInterrupted();
Result<void> Uninstall(bool quiet);
// Waits for pid, then installs the running executable over the installed
// copy as version (or installs it) and starts the installed copy.
Result<void> RunUpdate(std::int64_t pid, const std::string& version);
// The start task of the installed copy; on Linux the desktop's autostart
// entry of the installed copy. Errors are dropped.
void EnsureStartTask();
// The autostart entry that starts exe.
std::string AutostartEntry(const std::string& exe);

}  // namespace velmo::startup
