// Installing a downloaded release on Windows.
#include <windows.h>

#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/install/installer.h"
#include "desktop/install/swap.h"
#include "desktop/install/update.h"
#include "desktop/install/update_platform.h"

namespace velmo::desktop {

namespace {

using win::Wide;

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
Result<void> StartProgram(const std::vector<std::string>& args) {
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

class WindowsUpdateSystem final : public UpdateSystem {
 public:
  std::string OwnExe() override { return win::UTF8(win::ProgramPath().c_str()); }
  // Windows paths compare without regard to case or the kind of slash.
  bool SamePath(const std::string& a, const std::string& b) override {
    std::wstring wa = Wide(a), wb = Wide(b);
    for (auto* w : {&wa, &wb})
      for (auto& c : *w)
        if (c == L'/') c = L'\\';
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
  }
  Result<void> Start(const std::vector<std::string>& args) override { return StartProgram(args); }
  std::string ProcessId() override { return Cat(static_cast<unsigned long>(GetCurrentProcessId())); }
  std::string_view Separators() override { return "\\/"; }
  std::string_view SetupSuffix() override { return ".exe"; }
  std::shared_ptr<SwapFiles> Files() override { return NewWindowsSwapFiles(); }
};

}  // namespace

std::shared_ptr<UpdatePlatform> NewWindowsUpdatePlatform(std::string installedExe) {
  return NewUpdatePlatformOn(std::make_unique<WindowsUpdateSystem>(), std::move(installedExe), nullptr);
}

std::shared_ptr<UpdatePlatform> NewWindowsUpdatePlatform(std::shared_ptr<Installer> installer) {
  return NewUpdatePlatformOn(std::make_unique<WindowsUpdateSystem>(), "", std::move(installer));
}

std::shared_ptr<UpdatePlatform> NewSystemUpdatePlatform() {
  return NewWindowsUpdatePlatform(std::make_shared<Installer>(NewWindowsInstallSystem()));
}

}  // namespace velmo::desktop
