#include <windows.h>

#include <string>

#include "base/dll_windows.h"
#include "base/environ.h"

namespace velmo {

std::string EnvText(const std::string& name) {
  std::wstring wname = win::Wide(name);
  std::wstring buf(256, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win::UTF8(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating null when the buffer was short
  }
  return {};
}

std::optional<std::string> EnvValue(const std::string& name) {
  std::string v = EnvText(name);
  if (v.empty() && GetEnvironmentVariableW(win::Wide(name).c_str(), nullptr, 0) == 0 &&
      GetLastError() == ERROR_ENVVAR_NOT_FOUND)
    return std::nullopt;
  return v;
}

}  // namespace velmo
