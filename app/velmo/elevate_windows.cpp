// Elevation on Windows: the token's elevation, the start task of the
// installed copy (no prompt), else the shell's "runas" verb (the system's
// prompt). shell32, ole32 and user32 are bound by name on first use.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <filesystem>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/winproc.h"
#include "velmo/elevate.h"
#include "velmo/elevate_windows.h"
#include "velmo/install.h"
#include "velmo/task.h"

namespace velmo::startup {
namespace {

using win::Wide;

ShellExecuteExFn ShellExecuteExFunction() {
  static ShellExecuteExFn f = win::Bind<ShellExecuteExFn>(L"shell32.dll", "ShellExecuteExW");
  return f;
}

// COM on this thread for the length of one shell call; a thread that has
// it already keeps its own.
class ShellApartment {
 public:
  ShellApartment() {
    if (auto init = VELMO_SYS("ole32.dll", CoInitializeEx))
      owned_ = SUCCEEDED(init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  }
  ~ShellApartment() {
    if (owned_)
      if (auto uninit = VELMO_SYS("ole32.dll", CoUninitialize)) uninit();
  }
  ShellApartment(const ShellApartment&) = delete;
  ShellApartment& operator=(const ShellApartment&) = delete;

 private:
  bool owned_ = false;
};

}  // namespace

Result<void> RunAsWith(ShellExecuteExFn shellExecute, const std::string& exe, const std::vector<std::string>& args) {
  if (!shellExecute) return Fail(Errc::Unsupported, "shell32: ShellExecuteExW is not on this system");
  ShellApartment com;
  std::wstring file = Wide(exe), params = Wide(desktop::JoinArgs(args));
  std::wstring dir = std::filesystem::path(file).parent_path().wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!shellExecute(&info)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_CANCELLED) return Fail(Cancelled());  // the prompt was refused
    return Fail(Errc::IO, Cat("runas ", exe, ": Windows error ", err));
  }
  return Ok();
}

Result<void> RunTaskWith(AllowForegroundFn allow, const std::function<Result<void>()>& run) {
  if (allow) allow(ASFW_ANY);
  return run();
}

bool Elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  BOOL ok = ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
  ::CloseHandle(token);
  return ok && e.TokenIsElevated != 0;
}

Result<void> Relaunch(const std::vector<std::string>& args, bool allowTask) {
  // The task runs the installed copy elevated and without the arguments.
  if (allowTask && RunningInstalled() && RunTaskWith(VELMO_SYS("user32.dll", AllowSetForegroundWindow), RunTask))
    return Ok();
  std::string exe = OwnExe();
  if (exe.empty()) return Fail(Errc::NotFound, "не найден путь к программе");
  return RunAsWith(ShellExecuteExFunction(), exe, args);
}

}  // namespace velmo::startup
