// Installing a downloaded release on Windows.
#include <windows.h>

#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/installer.h"
#include "desktop/swap.h"
#include "desktop/update.h"

namespace velmo::desktop {

namespace {

using win::Wide;

std::string OwnExe() { return win::UTF8(win::ProgramPath().c_str()); }

// Windows paths compare without regard to case or the kind of slash.
bool SamePath(const std::string& a, const std::string& b) {
  std::wstring wa = Wide(a), wb = Wide(b);
  for (auto* w : {&wa, &wb})
    for (auto& c : *w)
      if (c == L'/') c = L'\\';
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted, with backslashes doubled only where they come before a quote.
std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

// Starts args[0] with args, not waiting for it; no shell is involved and
// the program's path is given apart from its command line.
Result<void> Start(const std::vector<std::string>& args) {
  std::wstring exe = Wide(args[0]);
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    line += QuoteArg(Wide(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return Fail(Errc::IO, Cat("start ", args[0], ": error ", GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

class WindowsUpdatePlatform : public UpdatePlatform {
 public:
  explicit WindowsUpdatePlatform(std::string exe) : exe_(std::move(exe)), fs_(NewWindowsSwapFiles()) {}
  explicit WindowsUpdatePlatform(std::shared_ptr<Installer> in) : fs_(NewWindowsSwapFiles()), in_(std::move(in)) {}

  bool RunningInstalled() override {
    auto own = OwnExe();
    return !own.empty() && SamePath(own, exe());
  }
  Result<void> SwapUpdate(std::string_view bytes, const std::string& version) override {
    if (!DottedVersion(version)) return Fail(Errc::Invalid, Cat("version ", Quote(version)));
    if (in_) return in_->SwapUpdate(bytes, version);
    return SwapExe(*fs_, exe_, bytes);
  }
  Result<void> StartNewVersion() override {
    return Start({exe(), "--wait", Cat(static_cast<unsigned long>(GetCurrentProcessId()))});
  }
  Result<std::string> SaveSetup(std::string_view bytes, const std::string& version) override {
    // The name is ours: only a plain dotted number goes into it, and the
    // folder is the program's own, never the user's temporary one.
    if (!DottedVersion(version)) return Fail(Errc::Invalid, Cat("version ", Quote(version)));
    auto own = OwnExe();
    auto slash = own.find_last_of("\\/");
    if (own.empty() || slash == std::string::npos) return Fail(Errc::NotFound, "the program's own folder is unknown");
    std::string path = Cat(own.substr(0, slash + 1), "Velmo-Setup-", version, ".exe");
    if (auto w = fs_->Write(path, bytes, 0700); !w) return std::unexpected(w.error());
    return path;
  }
  Result<void> StartUpdater(const std::string& setup) override {
    return Start({setup, "--update", "--wait", Cat(static_cast<unsigned long>(GetCurrentProcessId()))});
  }

 private:
  std::string exe() { return in_ ? in_->InstalledExe() : exe_; }
  std::string exe_;
  std::shared_ptr<SwapFiles> fs_;
  std::shared_ptr<Installer> in_;
};

}  // namespace

std::shared_ptr<UpdatePlatform> NewWindowsUpdatePlatform(std::string installedExe) {
  return std::make_shared<WindowsUpdatePlatform>(std::move(installedExe));
}

std::shared_ptr<UpdatePlatform> NewWindowsUpdatePlatform(std::shared_ptr<Installer> installer) {
  return std::make_shared<WindowsUpdatePlatform>(std::move(installer));
}

std::shared_ptr<UpdatePlatform> NewSystemUpdatePlatform() {
  return NewWindowsUpdatePlatform(std::make_shared<Installer>(NewWindowsInstallSystem()));
}

}  // namespace velmo::desktop
