// This program's own executable on Linux.
#include <unistd.h>

#include <climits>
#include <string>

#include "desktop/live/watchers/line_watch.h"

namespace velmo::desktop {

std::string selfExe() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so one byte is kept spare and the string is built from the
  // returned length. An error (-1) and an empty result both lead to the fixed name.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "Velmo.exe";
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "Velmo.exe" : name;
}

std::string exePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return selfExe();
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace velmo::desktop
