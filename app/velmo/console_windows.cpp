/*
 * Writes single lines to the console that started the program, or to wherever standard error was
 * redirected. ConsoleLine gets the handle once, then picks wide text for a real console or
 * ToCodePage's bytes for a file or pipe.
 */
#include <windows.h>

#include <mutex>

#include "base/dll_windows.h"
#include "velmo/console.h"

namespace velmo::startup {
namespace {

using win::Wide;

// The starting console, joined once; standard error then points at it
// unless it was redirected.
HANDLE ErrorHandle() {
  static HANDLE h = [] {
    HANDLE e = ::GetStdHandle(STD_ERROR_HANDLE);
    // A handle that is already set is kept. Otherwise the console must be attached before CONOUT$
    // can be opened; if attaching fails, the handle stays unusable and ConsoleLine drops its
    // lines.
    if (!e || e == INVALID_HANDLE_VALUE) {
      if (::AttachConsole(ATTACH_PARENT_PROCESS))
        e = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    }
    return e;
  }();
  return h;
}

}  // namespace

std::string ToCodePage(std::string_view utf8, unsigned codePage) {
  std::wstring w = Wide(utf8);
  if (w.empty()) return {};
  // The first call only measures: five Cyrillic letters in code page 866 give n = 5, and the
  // second call fills that many bytes.
  int n = ::WideCharToMultiByte(codePage, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, "?", nullptr);
  if (n <= 0) {
    // A code page that takes no default character (UTF-7/8).
    n = ::WideCharToMultiByte(codePage, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    // When neither way converts, the text goes back as UTF-8.
    if (n <= 0) return std::string(utf8);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(codePage, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
  }
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, 0, w.data(), static_cast<int>(w.size()), out.data(), n, "?", nullptr);
  return out;
}

void ConsoleLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  HANDLE h = ErrorHandle();
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, n = 0;
  // GetConsoleMode fails on a file or pipe, which tells them from a console.
  if (::GetConsoleMode(h, &mode)) {
    std::wstring w = Wide(line) + L"\r\n";
    ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
    return;
  }
  UINT cp = ::GetConsoleOutputCP();
  std::string bytes = ToCodePage(line, cp ? cp : ::GetOEMCP()) + "\r\n";
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}

}  // namespace velmo::startup
