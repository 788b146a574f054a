// This program's own executable on Windows.
#include <windows.h>

#include <string>

#include "base/dll_windows.h"
#include "desktop/background.h"

namespace velmo::desktop {

std::string exePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A return equal to the buffer size means the path was cut; it gets the same bare name as a
  // failure.
  if (n == 0 || n >= buf.size()) return "Velmo.exe";
  return velmo::win::UTF8(buf.c_str(), static_cast<int>(n));
}

std::string selfExe() {
  std::string path = exePath();
  // A path without a separator, such as exePath's fallback, is already a name and is used whole.
  const auto slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "Velmo.exe" : name;
}

}  // namespace velmo::desktop
