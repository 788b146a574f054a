#include "base/dll_windows.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/strings.h"

namespace velmo::win {

void* SystemLibrary(const wchar_t* dll) {
  // LoadLibraryExW counts references and gives back the same module for the
  // same name, so no cache of our own is needed; the module is never freed.
  return reinterpret_cast<void*>(LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

void* LibraryAt(const std::wstring& path) {
  static std::mutex mu;
  static std::map<std::wstring, HMODULE> loaded;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return reinterpret_cast<void*>(it->second);
  // The absolute path only, and the DLL's own imports from System32 only:
  // never from its folder, which may be a user's (a setup in Downloads).
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m) loaded.emplace(path, m);
  return reinterpret_cast<void*>(m);
}

bool RestrictDllSearch() {
  using SetDefaultFn = BOOL(WINAPI*)(DWORD);
  auto set = reinterpret_cast<SetDefaultFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  const bool ok = set && set(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");  // nor the current folder for what still searches the old way
  return ok;
}

void* Export(void* module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::wstring ProgramPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};  // failed, or cut short
  buf.resize(n);
  return buf;
}

std::wstring ProgramFolder() {
  std::wstring path = ProgramPath();
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::string UTF8(const wchar_t* w, int len) {
  if (!w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  if (len < 0) s.pop_back();  // the terminator
  return s;
}

std::string UTF8(std::wstring_view w) {
  if (w.empty()) return {};
  return UTF8(w.data(), static_cast<int>(w.size()));
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

Errc ErrcOf(unsigned long err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_FOUND:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_PROC_NOT_FOUND:
      return Errc::NotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_OBJECT_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return Errc::Exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return Errc::Permission;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_DATA:
      return Errc::Invalid;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return Errc::Unsupported;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return Errc::Timeout;
    default:
      return Errc::IO;
  }
}

Errc FileErrcOf(unsigned long err, FileErrors tell) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Errc::NotFound;
    case ERROR_ACCESS_DENIED:
      return tell.denied ? Errc::Permission : Errc::IO;
    case ERROR_SHARING_VIOLATION:
      return tell.sharing ? Errc::Permission : Errc::IO;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return tell.exists ? Errc::Exists : Errc::IO;
    default:
      return Errc::IO;
  }
}

Errc DesktopErrcOf(unsigned long err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_PROC_NOT_FOUND:
      return Errc::NotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return Errc::Exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_SHARING_VIOLATION:
    case ERROR_CANT_ACCESS_FILE:
      return Errc::Permission;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DATATYPE_MISMATCH:
      return Errc::Invalid;
    case ERROR_CANCELLED:
      return Errc::Cancelled;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return Errc::Timeout;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return Errc::Unsupported;
    default:
      return Errc::IO;
  }
}

std::string SystemText(unsigned long err, void* module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* text = nullptr;
  // The wide form: its text converts to UTF-8 whatever the system's code page.
  DWORD n = FormatMessageW(flags, module, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg;
  if (n > 0 && text) {
    msg = UTF8(text, static_cast<int>(n));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.')) msg.pop_back();
  }
  if (text) LocalFree(text);
  if (msg.empty()) return Cat("error ", err);
  return Cat(msg, " (", err, ")");
}

Error SystemError(Errc code, std::string what, unsigned long err) {
  return Error(code, Cat(what, ": ", SystemText(err)));
}

Error SystemError(std::string what, unsigned long err) { return SystemError(DesktopErrcOf(err), std::move(what), err); }

}  // namespace velmo::win
