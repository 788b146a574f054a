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

extern char** environ;

namespace velmo::desktop {

namespace {

std::string OwnExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Starts argv[0] with argv, not waiting for it; no shell is involved.
Result<void> Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Fail(Errc::IO, Cat("start ", args[0], ": ", std::strerror(rc)));
  return {};
}

class LinuxUpdatePlatform : public UpdatePlatform {
 public:
  explicit LinuxUpdatePlatform(std::string exe) : exe_(std::move(exe)), fs_(NewLinuxSwapFiles()) {}
  explicit LinuxUpdatePlatform(std::shared_ptr<Installer> in) : fs_(NewLinuxSwapFiles()), in_(std::move(in)) {}

  bool RunningInstalled() override {
    auto own = OwnExe();
    return !own.empty() && own == exe();
  }
  Result<void> SwapUpdate(std::string_view bytes, const std::string& version) override {
    if (!DottedVersion(version)) return Fail(Errc::Invalid, Cat("version ", Quote(version)));
    if (in_) return in_->SwapUpdate(bytes, version);
    return SwapExe(*fs_, exe_, bytes);
  }
  Result<void> StartNewVersion() override { return Start({exe(), "--wait", Cat(::getpid())}); }
  Result<std::string> SaveSetup(std::string_view bytes, const std::string& version) override {
    // The name is ours: only a plain dotted number goes into it, and the
    // folder is the program's own, never a shared temporary one.
    if (!DottedVersion(version)) return Fail(Errc::Invalid, Cat("version ", Quote(version)));
    auto own = OwnExe();
    auto slash = own.rfind('/');
    if (own.empty() || slash == std::string::npos) return Fail(Errc::NotFound, "the program's own folder is unknown");
    std::string path = Cat(own.substr(0, slash + 1), "Velmo-Setup-", version);
    if (auto w = fs_->Write(path, bytes, 0700); !w) return std::unexpected(w.error());
    return path;
  }
  Result<void> StartUpdater(const std::string& setup) override {
    return Start({setup, "--update", "--wait", Cat(::getpid())});
  }

 private:
  std::string exe() { return in_ ? in_->InstalledExe() : exe_; }
  std::string exe_;
  std::shared_ptr<SwapFiles> fs_;
  std::shared_ptr<Installer> in_;
};

}  // namespace

std::shared_ptr<UpdatePlatform> NewLinuxUpdatePlatform(std::string installedExe) {
  return std::make_shared<LinuxUpdatePlatform>(std::move(installedExe));
}

std::shared_ptr<UpdatePlatform> NewLinuxUpdatePlatform(std::shared_ptr<Installer> installer) {
  return std::make_shared<LinuxUpdatePlatform>(std::move(installer));
}

std::shared_ptr<UpdatePlatform> NewSystemUpdatePlatform() {
  return NewLinuxUpdatePlatform(std::make_shared<Installer>(NewLinuxInstallSystem(DefaultLinuxInstallPaths())));
}

}  // namespace velmo::desktop
