#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "velmo/install.h"

namespace velmo::startup {

std::string InstallDir() { return "/opt/velmo"; }
std::string InstalledExe() { return InstallDir() + "/velmo"; }

std::string OwnExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool RunningInstalled() {
  std::string own = OwnExe();
  if (own.empty()) return false;
  return std::filesystem::path(own).lexically_normal() == std::filesystem::path(InstalledExe()).lexically_normal();
}

void WaitExit(std::int64_t pid) {
  if (pid < 1 || pid > INT32_MAX) return;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // gone already, or not ours to see
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 60'000);
  ::close(fd);
}

void FinishUpdate() {}

Result<void> Uninstall(bool) { return Fail(Errc::Unsupported, "удаление ещё не встроено в эту сборку"); }
Result<void> RunUpdate(std::int64_t) { return Fail(Errc::Unsupported, "обновление ещё не встроено в эту сборку"); }

std::string AutostartEntry(const std::string& exe) {
  // Exec quoting of desktop entries: the path in double quotes, with '"',
  // '`', '$' and '\' escaped by a backslash.
  std::string q = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return Cat("[Desktop Entry]\nType=Application\nName=Velmo\nExec=", q, "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

void EnsureStartTask() {
  if (!RunningInstalled()) return;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string base = xdg && *xdg ? xdg : home && *home ? Cat(home, "/.config") : "";
  if (base.empty()) return;
  std::string path = base + "/autostart/velmo.desktop";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return;
  std::filesystem::create_directories(base + "/autostart", ec);
  std::ofstream(path) << AutostartEntry(InstalledExe());
}

}  // namespace velmo::startup
