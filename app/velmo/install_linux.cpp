/*
 * Ties the start-up to the desktop package's installer on Linux. A single installer, made on first
 * use, answers the path questions and does the work of the side modes, so all of them see the same
 * installation. Both update modes first wait for the old process and then hand over to the desktop
 * package.
 */
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/strings.h"
#include "desktop/install/installer.h"
#include "desktop/install/update.h"
#include "velmo/dialogs.h"
#include "velmo/install.h"
#include "velmo/overrides.h"

namespace velmo::startup {
namespace {

desktop::Installer& TheInstaller() { return *SharedInstaller(); }

desktop::SideModeUI UI() {
  return {.confirm = Confirm,
          .message = Message,
          .note = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); }};
}

}  // namespace

// The paths are settled once, at the first call; a test's install override set after that has no
// effect.
std::shared_ptr<desktop::Installer> SharedInstaller() {
  static std::shared_ptr<desktop::Installer> in = [] {
    desktop::LinuxInstallPaths p = desktop::DefaultLinuxInstallPaths();
    if (TestOverrides().install) TestOverrides().install(p);
    return std::make_shared<desktop::Installer>(desktop::NewLinuxInstallSystem(std::move(p)));
  }();
  return in;
}

std::shared_ptr<desktop::UpdatePlatform> NewUpdatePlatform() {
  return desktop::NewLinuxUpdatePlatform(SharedInstaller());
}

Overrides& TestOverrides() {
  static Overrides o;
  return o;
}

std::string InstallDir() { return TheInstaller().InstallDir(); }
std::string InstalledExe() { return TheInstaller().InstalledExe(); }

// The error_code form keeps a failed read from throwing.
std::string OwnExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool RunningInstalled() { return TheInstaller().RunningInstalled(); }
bool RunningStaged() { return TheInstaller().RunningStaged(); }

void WaitExit(std::int64_t pid) {
  // The upper bound keeps the cast to pid_t exact: 4294967297 would otherwise turn into process 1.
  if (pid < 1 || pid > INT32_MAX) return;
  // The descriptor stays tied to this process even if its id is used again, and becomes readable
  // when the process ends. The poll's result is not looked at, so after 60 s the caller goes on
  // regardless.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // gone already, or not ours to see
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 60'000);
  ::close(fd);
}

void FinishUpdate() { TheInstaller().FinishUpdate(); }
void RestoreInterrupted() { TheInstaller().RestoreInterrupted(); }

Result<void> Uninstall(bool quiet) { return desktop::RunUninstall(TheInstaller(), quiet, UI()); }

Result<void> RunUpdate(std::int64_t pid, const std::string& version) {
  WaitExit(pid);
  return desktop::RunUpdate(TheInstaller(), version, UI());
}

Result<void> RunStagedUpdate(std::int64_t pid, const std::string& version) {
  WaitExit(pid);
  return desktop::RunStagedUpdate(TheInstaller(), version, Cat(static_cast<long>(::getpid())), UI());
}

// The program's own folder goes along as the second argument: "/opt/Velmo/velmo" gives
// "/opt/Velmo". A failure becomes an empty text.
std::string AutostartEntry(const std::string& exe) {
  auto entry = desktop::AutostartEntry(exe, std::filesystem::path(exe).parent_path().string());
  return entry ? *entry : std::string();
}

// A copy run from elsewhere, such as a portable one, leaves the start task alone.
void EnsureStartTask() {
  if (RunningInstalled()) (void)TheInstaller().EnsureStartTask();
}

}  // namespace velmo::startup
