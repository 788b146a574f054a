// The per-user paths of the program.
#pragma once

#include <string>

namespace velmo::desktop {

struct Paths {
  std::string Dir;     // the per-user folder
  std::string Device;  // Dir/device.json: the device identity
  std::string State;   // Dir/state.json: state and settings
  std::string Log;     // Dir/logs/velmo.log
};

// The paths under dir.
Paths PathsIn(const std::string& dir);

// The folder Velmo of the user's configuration folder (TheUserDirs: on Linux
// the invoking user's after pkexec, on Windows %APPDATA%); Velmo in the
// current folder when none can be found.
Paths DefaultPaths();

// The folder part of a path ("." when it has none).
std::string DirOf(const std::string& path);
// path joined with name by one separator.
std::string Join(const std::string& dir, const std::string& name);

}  // namespace velmo::desktop
