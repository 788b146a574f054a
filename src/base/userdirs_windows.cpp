// On Windows the elevated program runs as the same user (an administrator
// confirming the prompt), so the user's folders are the process's own.
#include <windows.h>

#include <string>

#include "base/dll_windows.h"
#include "base/userdirs.h"

namespace velmo {
namespace {

std::string Env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return {};
  return win::UTF8(std::wstring_view(buf, n));
}

}  // namespace

UserDirs TheUserDirs() {
  UserDirs d;
  d.Home = Env(L"USERPROFILE");
  d.Config = Env(L"APPDATA");
  if (d.Config.empty() && !d.Home.empty()) d.Config = d.Home + "\\AppData\\Roaming";
  d.Data = Env(L"LOCALAPPDATA");
  return d;
}

// Files the program makes in its own user's folders are that user's already.
Result<void> HandToUser(const std::string&) { return Ok(); }
Result<void> HandOver(const std::string&, unsigned, unsigned) {
  return Fail(Errc::Unsupported, "files are not given to a user id on this system");
}

}  // namespace velmo
