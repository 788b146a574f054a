#include "desktop/paths.h"

#include <cstdlib>

namespace velmo::desktop {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Paths PathsIn(const std::string& dir) {
  return Paths{.Dir = dir,
               .Device = Join(dir, "device.json"),
               .State = Join(dir, "state.json"),
               .Log = Join(Join(dir, "logs"), "velmo.log")};
}

Paths DefaultPaths() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && h[0] != '\0') base = Join(h, ".config");
  else base = ".";
  return PathsIn(Join(base, "Velmo"));
}

}  // namespace velmo::desktop
