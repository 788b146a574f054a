// This program's own executable on Windows.
#include <windows.h>

#include <string>

#include "base/dll_windows.h"
#include "desktop/live/watchers/line_watch.h"

namespace velmo::desktop {

// selfExe cuts exePath at its last slash of either kind, and both fall back to "Velmo.exe", so
// callers never get an empty string, even when the path ends in a slash.
std::string exePath() {
  std::string path = velmo::win::UTF8(velmo::win::ProgramPath().c_str());
  return path.empty() ? "Velmo.exe" : path;
}

std::string selfExe() {
  std::string path = exePath();
  const auto slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "Velmo.exe" : name;
}

}  // namespace velmo::desktop
