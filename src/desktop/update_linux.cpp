// Installing a downloaded release on Linux.
#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "desktop/installer.h"
#include "desktop/swap.h"
#include "desktop/update.h"
#include "desktop/update_platform.h"

extern char** environ;

namespace velmo::desktop {

namespace {

// Starts argv[0] with argv, not waiting for it; no shell is involved.
Result<void> StartProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Fail(Errc::IO, Cat("start ", args[0], ": ", std::strerror(rc)));
  return {};
}

class LinuxUpdateSystem final : public UpdateSystem {
 public:
  std::string OwnExe() override {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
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
  return NewUpdatePlatformOn(std::make_unique<LinuxUpdateSystem>(), "", std::move(installer));
}

std::shared_ptr<UpdatePlatform> NewSystemUpdatePlatform() {
  return NewLinuxUpdatePlatform(std::make_shared<Installer>(NewLinuxInstallSystem(DefaultLinuxInstallPaths())));
}

}  // namespace velmo::desktop
