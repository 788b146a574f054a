#include "desktop/install/update_platform.h"

#include "base/strings.h"
#include "desktop/install/installer.h"
#include "desktop/install/swap.h"

namespace velmo::desktop {

namespace {

class SystemUpdatePlatform final : public UpdatePlatform {
 public:
  SystemUpdatePlatform(std::unique_ptr<UpdateSystem> sys, std::string exe, std::shared_ptr<Installer> in)
      : sys_(std::move(sys)), exe_(std::move(exe)), fs_(sys_->Files()), in_(std::move(in)) {}

  bool RunningInstalled() override {
    auto own = sys_->OwnExe();
    return !own.empty() && sys_->SamePath(own, exe());
  }
  Result<Swapped> SwapUpdate(std::string_view bytes, const std::string& version) override {
    if (!DottedVersion(version)) return Fail(Errc::Invalid, Cat("version ", Quote(version)));
    auto done = in_ ? in_->SwapUpdate(bytes, version) : SwapExe(*fs_, exe_, bytes);
    if (!done) return std::unexpected(done.error());
    staged_ = *done == Swapped::Staged;
    return done;
  }
  // A staged program is started from its staged name and completes the
  // swap itself; when it cannot be started it is removed, and the old
  // version stays whole at the path.
  Result<void> StartNewVersion() override {
    const std::string target = staged_ ? NewName(exe()) : exe();
    auto r = sys_->Start({target, "--wait", sys_->ProcessId()});
    if (!r && staged_) {
      (void)fs_->Remove(target);
      staged_ = false;
    }
    return r;
  }
  Result<std::string> SaveSetup(std::string_view bytes, const std::string& version) override {
    // The name is ours: only a plain dotted number goes into it, and the
    // folder is the program's own, never a shared temporary one.
    if (!DottedVersion(version)) return Fail(Errc::Invalid, Cat("version ", Quote(version)));
    auto own = sys_->OwnExe();
    auto slash = own.find_last_of(sys_->Separators());
    if (own.empty() || slash == std::string::npos) return Fail(Errc::NotFound, "the program's own folder is unknown");
    std::string path = Cat(own.substr(0, slash + 1), "Velmo-Setup-", version, sys_->SetupSuffix());
    if (auto w = fs_->Write(path, bytes, 0700); !w) return std::unexpected(w.error());
    return path;
  }
  Result<void> StartUpdater(const std::string& setup) override {
    return sys_->Start({setup, "--update", "--wait", sys_->ProcessId()});
  }

 private:
  std::string exe() { return in_ ? in_->InstalledExe() : exe_; }
  std::unique_ptr<UpdateSystem> sys_;
  std::string exe_;
  std::shared_ptr<SwapFiles> fs_;
  std::shared_ptr<Installer> in_;
  bool staged_ = false;  // the last swap left the new program at its ".new" name
};

}  // namespace

std::shared_ptr<UpdatePlatform> NewUpdatePlatformOn(std::unique_ptr<UpdateSystem> sys, std::string installedExe,
                                                    std::shared_ptr<Installer> in) {
  return std::make_shared<SystemUpdatePlatform>(std::move(sys), std::move(installedExe), std::move(in));
}

}  // namespace velmo::desktop
