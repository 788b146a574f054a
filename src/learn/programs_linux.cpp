// Program facts on Linux: the image from /proc/PID/exe, system services by
// their systemd unit (from /proc/PID/cgroup), descriptions from the Name of
// the desktop entry that launches the program.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/userdirs.h"
#include "learn/programs.h"

namespace velmo::learn {

namespace {

// Failure to open and an empty file look the same to callers: both give an empty string. The
// stream is read to its end because files under /proc report no useful size.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink neither terminates the buffer nor reports a cut, so a result that fills it exactly
  // may be truncated and counts as a failure.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
  std::string s(buf, static_cast<std::size_t>(n));
  // The kernel appends this 10-character mark once the running image's file is unlinked, as when
  // an upgrade replaces it; without it the path matches launchers again.
  if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
  return s;
}

// The unified-hierarchy path of a process's cgroup; empty when unreadable.
std::string cgroupPath(std::uint32_t pid) {
  std::string text = readFile(Cat("/proc/", pid, "/cgroup"));
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

// The order is a precedence: Description stops at the first match, so the user's launchers win
// over the shared ones.
std::vector<std::string> applicationDirs() {
  std::vector<std::string> dirs;
  // The user's own launchers, also after an elevation through pkexec.
  if (const std::string data = TheUserDirs().Data; !data.empty()) dirs.push_back(Cat(data, "/applications"));
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  std::istringstream in(list);
  std::string d;
  while (std::getline(in, d, ':'))
    if (!d.empty()) dirs.push_back(Cat(d, "/applications"));
  return dirs;
}

class LinuxProgramInfo final : public ProgramInfo {
 public:
  std::string ImagePath(std::uint32_t pid) override { return readLink(Cat("/proc/", pid, "/exe")); }

  bool InUserSession(std::uint32_t pid) override {
    std::string text = readFile(Cat("/proc/", pid, "/cgroup"));
    if (text.empty()) return false;  // gone or unreadable: cannot be told
    std::string path = cgroupPath(pid);
    // Everything outside these two places counts as a session, such as a path under /user.slice/.
    return !(path.starts_with("/system.slice/") || path == "/init.scope");
  }

  std::string OwnExe() override {
    std::string p = readLink("/proc/self/exe");
    // "/usr/bin/velmo" gives "velmo"; with no slash the whole string is kept, so a failed read
    // stays empty.
    return p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
  }

  std::string SystemFolder() override { return {}; }

  std::string Description(const std::string& path) override {
    for (const auto& dir : applicationDirs()) {
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      std::string name;
      while (dirent* e = ::readdir(d)) {
        std::string_view f = e->d_name;
        if (!f.ends_with(".desktop")) continue;
        // f points into the directory entry, which the next readdir may overwrite, so it is used
        // up within this pass.
        name = desktopEntryName(readFile(Cat(dir, "/", f)), path);
        if (!name.empty()) break;
      }
      ::closedir(d);
      // Checked after closedir, so the handle is released on a match as well.
      if (!name.empty()) return name;
    }
    return {};
  }

  std::unordered_map<std::uint32_t, std::vector<std::string>> Services() override {
    std::unordered_map<std::uint32_t, std::vector<std::string>> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      unsigned long pid = std::strtoul(e->d_name, &end, 10);
      // Process directories are all digits: "self" parses to 0, and a name with trailing letters
      // leaves end short of the terminator.
      if (pid == 0 || *end != '\0') continue;
      std::string text = readFile(Cat("/proc/", pid, "/cgroup"));
      std::string unit = serviceOfCgroup(text);
      // A process contributes at most one unit here, though the shared interface allows several
      // names for each process.
      if (!unit.empty()) out[static_cast<std::uint32_t>(pid)].push_back(std::move(unit));
    }
    ::closedir(d);
    return out;
  }
};

}  // namespace

std::shared_ptr<ProgramInfo> NewProgramInfo() { return std::make_shared<LinuxProgramInfo>(); }

}  // namespace velmo::learn
