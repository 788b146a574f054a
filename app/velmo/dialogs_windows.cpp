// The side modes' boxes on Windows: top-most message boxes of user32 (bound
// by name), each also a line on the starting console.
#include <windows.h>

#include "base/strings.h"
#include "velmo/console.h"
#include "velmo/dialogs.h"

namespace velmo::startup {
namespace {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// The box's answer; 0 when there is no user32 to show it.
int Box(UINT kind, const std::string& text, const std::string& caption) {
  ConsoleLine(Cat(caption, ": ", text));
  static MessageBoxFn box = [] {
    HMODULE m = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<MessageBoxFn>(reinterpret_cast<void*>(::GetProcAddress(m, "MessageBoxW"))) : nullptr;
  }();
  if (!box) return 0;
  return box(nullptr, Wide(text).c_str(), Wide(caption).c_str(), kind | MB_TOPMOST | MB_SETFOREGROUND);
}

}  // namespace

bool Confirm(const std::string& text, const std::string& caption) {
  return Box(MB_YESNO | MB_ICONQUESTION, text, caption) == IDYES;
}

void Message(const std::string& text, const std::string& caption) { Box(MB_OK | MB_ICONINFORMATION, text, caption); }

}  // namespace velmo::startup
