// Installing a downloaded release on Linux.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "desktop/install/installer.h"
#include "desktop/install/spawn_linux.h"
#include "desktop/install/swap.h"
#include "desktop/install/update.h"
#include "desktop/install/update_platform.h"

namespace velmo::desktop {

namespace {

class LinuxUpdateSystem final : public UpdateSystem {
 public:
  std::string OwnExe() override {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the length comes from n. On failure n is -1 and the
    // path is empty: RunningInstalled then answers false and SaveSetup refuses with NotFound.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Compares the bytes only: the installed path has to be spelled as /proc/self/exe gives it, with
  // links resolved, for the copy to count as the installed one.
  bool SamePath(const std::string& a, const std::string& b) override { return a == b; }
  Result<void> Start(const std::vector<std::string>& args) override { return StartProgram(args); }
  std::string ProcessId() override { return Cat(::getpid()); }
  std::string_view Separators() override { return "/"; }
  std::string_view SetupSuffix() override { return ""; }
  std::shared_ptr<SwapFiles> Files() override { return NewLinuxSwapFiles(); }
};

}  // namespace

std::shared_ptr<UpdatePlatform> NewLinuxUpdatePlatform(std::string installedExe) {
  return NewUpdatePlatformOn(std::make_unique<LinuxUpdateSystem>(), std::move(installedExe), nullptr);
}

std::shared_ptr<UpdatePlatform> NewLinuxUpdatePlatform(std::shared_ptr<Installer> installer) {
  // The path stays empty because, with an installer set, the platform asks the installer for the
  // executable and lets it do the swap.
  return NewUpdatePlatformOn(std::make_unique<LinuxUpdateSystem>(), "", std::move(installer));
}

std::shared_ptr<UpdatePlatform> NewSystemUpdatePlatform() {
  return NewLinuxUpdatePlatform(std::make_shared<Installer>(NewLinuxInstallSystem(DefaultLinuxInstallPaths())));
}

}  // namespace velmo::desktop
