/*
 * Joins plain strings into the program's file paths: DefaultPaths picks the folder, PathsIn lays
 * out the files under it.
 */
#include "desktop/core/paths.h"

#include "base/userdirs.h"

namespace velmo::desktop {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Keeps the root: "/a" gives "/", where substr(0, 0) would give an empty string.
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
  const std::string base = TheUserDirs().Config;
  if (base.empty()) return PathsIn("Velmo");
#ifdef _WIN32
  // Join knows only '/', so the backslash is put in here.
  return PathsIn(base + (base.ends_with('\\') ? "" : "\\") + "Velmo");
#else
  return PathsIn(Join(base, "Velmo"));
#endif
}

}  // namespace velmo::desktop
