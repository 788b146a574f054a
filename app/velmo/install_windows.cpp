// What the start-up needs of the installer on Windows: the desktop package's
// Windows install system, with the start task kept by the Task Scheduler's
// interface (task_windows.cpp), the process's own path and the wait for an
// old process.
#include <windows.h>

#include <chrono>

#include "base/context.h"
#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/paths.h"
#include "desktop/core/state.h"
#include "desktop/core/sys.h"
#include "desktop/install/download_policy.h"
#include "desktop/install/installer.h"
#include "desktop/live/watchers/priority.h"
#include "desktop/install/update.h"
#include "shell/webview2_windows.h"
#include "velmo/console.h"
#include "velmo/dialogs.h"
#include "velmo/install.h"
#include "velmo/overrides.h"
#include "velmo/task.h"

namespace velmo::startup {
namespace {

// The system's side with the start task made and removed here: the
// definition is registered as text, never through a temporary file.
class WithStartTask final : public desktop::InstallSystem {
 public:
  // A wrapper that passes calls on to base, which must not be null. Four methods do more than
  // forward: EnsureStartTask and RemoveStartTasks use this program's own task code instead,
  // Companions extends the base's list, and UndoSessionPolicies does its work here without the
  // base. A method added to the interface needs a forwarding line as well.
  explicit WithStartTask(std::shared_ptr<desktop::InstallSystem> base) : base_(std::move(base)) {}

  std::string DefaultDir() override { return base_->DefaultDir(); }
  std::string ExeName() override { return base_->ExeName(); }
  Result<std::string> OwnExe() override { return base_->OwnExe(); }
  Result<std::string> ReadOwnExe() override { return base_->ReadOwnExe(); }
  void ReleaseOwnExe() override { base_->ReleaseOwnExe(); }
  Result<std::string> Read(const std::string& path) override { return base_->Read(path); }
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  bool SamePath(const std::string& a, const std::string& b) override { return base_->SamePath(a, b); }
  char Separator() override { return base_->Separator(); }
  Result<void> MakeDirs(const std::string& dir) override { return base_->MakeDirs(dir); }
  std::vector<std::string> List(const std::string& dir) override { return base_->List(dir); }
  Result<void> RemoveEmptyDir(const std::string& dir) override { return base_->RemoveEmptyDir(dir); }
  desktop::SwapFiles& Files() override { return base_->Files(); }
  Result<std::vector<std::string>> WriteLaunchers(const std::string& exe, const std::string& dir, bool desktop) override {
    return base_->WriteLaunchers(exe, dir, desktop);
  }
  std::optional<desktop::InstallRecord> ReadRecord() override { return base_->ReadRecord(); }
  Result<void> WriteRecord(const desktop::InstallRecord& r) override { return base_->WriteRecord(r); }
  Result<void> RemoveRecord() override { return base_->RemoveRecord(); }
  void StopOtherCopies(const std::string& exe) override { base_->StopOtherCopies(exe); }
  Result<void> Start(const std::vector<std::string>& args) override { return base_->Start(args); }
  void ClearRunMark() override { base_->ClearRunMark(); }
  // Making and removing the task must stay a pair: if only one went to the base, the two sides
  // could disagree on which tasks exist.
  Result<void> EnsureStartTask(const std::string& exe, const std::string& dir, bool force) override {
    return EnsureTask(exe, dir, force);
  }
  void RemoveStartTasks() override { RemoveTasks(); }
  bool HasDesktopLauncher() override { return base_->HasDesktopLauncher(); }
  Result<void> RemoveSetup(const std::string& path) override { return base_->RemoveSetup(path); }
  Result<std::string> InstallFolder(std::string_view text) override { return base_->InstallFolder(text); }
  // The window's loader goes with the program like the adapter's library.
  std::vector<std::string> Companions() override {
    // The base's names stay first and unchanged; the loader's name is kept as UTF-16 and the list
    // is UTF-8, hence the conversion.
    auto names = base_->Companions();
    names.push_back(win::UTF8(shell::wv2::kLoaderName));
    return names;
  }
  Result<std::string> ReadCompanion(const std::string& path) override { return base_->ReadCompanion(path); }
  Result<void> AllowDirectPath(const std::string& exe) override { return base_->AllowDirectPath(exe); }
  void RemoveDirectPath() override { base_->RemoveDirectPath(); }
  // By this user's state, which the ended copy can no longer save; the
  // packets' policy through PowerShell on a deadline of its own.
  void UndoSessionPolicies() override {
    // One path serves the load here and the save below, so the undone state goes back to the file
    // it came from.
    const std::string path = desktop::DefaultPaths().State;
    desktop::State st = desktop::LoadState(path);
    auto sys = desktop::NewSystem(Logger());
    std::optional<Error> err;
    // The deadline is made inside the callback, so its 30 s start when the callback is run and are
    // not used up by the policy work before it. cancel is called before returning, as the context
    // is not needed after that.
    const bool changed = desktop::UndoSessionPolicies(st, sys->Policy(), [&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
      auto r = desktop::clearGamePriority(*sys, *ctx);
      cancel();
      return r;
    }, &err);
    // An error and a change are handled apart: when part of the undo failed but something changed,
    // the new state is still saved. The method returns nothing, so both failures end as console
    // lines and the caller goes on.
    if (err) ConsoleLine(Cat("session policies: ", err->Text()));
    if (changed)
      if (auto r = desktop::SaveState(st, path); !r) ConsoleLine(Cat("state: ", r.error().Text()));
  }

 private:
  std::shared_ptr<desktop::InstallSystem> base_;
};

// The reference stays good for the life of the program's normal run, because SharedInstaller keeps
// its own pointer in a static.
desktop::Installer& TheInstaller() { return *SharedInstaller(); }

desktop::SideModeUI UI() { return {.confirm = Confirm, .message = Message, .note = ConsoleLine}; }

// Takes a length because the buffer is usually longer than the path in it; without it the trailing
// zeros would become part of the text.
std::string Narrow(const wchar_t* w, size_t len) { return win::UTF8(std::wstring_view(w, len)); }

}  // namespace

// Built once, at the first call, with the wrapper around the Windows system, so the start-up and
// the update platform both reach the start task through WithStartTask.
std::shared_ptr<desktop::Installer> SharedInstaller() {
  static std::shared_ptr<desktop::Installer> in =
      std::make_shared<desktop::Installer>(std::make_shared<WithStartTask>(desktop::NewWindowsInstallSystem()));
  return in;
}

std::shared_ptr<desktop::UpdatePlatform> NewUpdatePlatform() {
  return desktop::NewWindowsUpdatePlatform(SharedInstaller());
}

Overrides& TestOverrides() {
  static Overrides o;
  return o;
}

std::string InstallDir() { return TheInstaller().InstallDir(); }
std::string InstalledExe() { return TheInstaller().InstalledExe(); }

// GetModuleFileNameW cuts a path that does not fit and returns the full buffer size, so only a
// smaller count proves the path whole. The buffer doubles from 260 until it does, and the last try
// is with 33280 characters; after that, as on a failed call, the path is reported as unknown.
std::string OwnExe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return Narrow(buf.data(), n);
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

bool RunningInstalled() { return TheInstaller().RunningInstalled(); }
bool RunningStaged() { return TheInstaller().RunningStaged(); }

void WaitExit(std::int64_t pid) {
  // Process ids are 32 bits wide here; without the upper bound 4294967300 would be cut to 4 and
  // the wait would be for an unrelated process.
  if (pid < 1 || pid > UINT32_MAX) return;
  // SYNCHRONIZE is the one right a wait needs. While the handle is open the id cannot pass to
  // another process. The wait's result is not looked at, so a process still running after 60 s
  // does not stop the caller.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;  // gone already, or not ours to see
  ::WaitForSingleObject(h, 60'000);
  ::CloseHandle(h);
}

void FinishUpdate() { TheInstaller().FinishUpdate(); }
void RestoreInterrupted() { TheInstaller().RestoreInterrupted(); }

Result<void> Uninstall(bool quiet) { return desktop::RunUninstall(TheInstaller(), quiet, UI()); }

// The wait comes first because a running program's file cannot simply be overwritten on Windows.
// With pid 0, the value when no wait flag was given, it returns at once.
Result<void> RunUpdate(std::int64_t pid, const std::string& version) {
  WaitExit(pid);
  return desktop::RunUpdate(TheInstaller(), version, UI());
}

// Waits like RunUpdate, then also hands over this process's own id as decimal text.
Result<void> RunStagedUpdate(std::int64_t pid, const std::string& version) {
  WaitExit(pid);
  return desktop::RunStagedUpdate(TheInstaller(), version, Cat(static_cast<unsigned long>(::GetCurrentProcessId())),
                                  UI());
}

// Windows starts nothing at login for the program; the start task runs only
// on demand.
std::string AutostartEntry(const std::string&) { return {}; }

// Asks first whether this is the installed copy, so a portable or freshly downloaded one does not
// register a task. The cast drops the result on purpose: start-up goes on without the task.
void EnsureStartTask() {
  if (RunningInstalled()) (void)TheInstaller().EnsureStartTask();
}

}  // namespace velmo::startup
