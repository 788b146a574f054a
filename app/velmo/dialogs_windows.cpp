// The side modes' boxes on Windows: top-most message boxes of user32 (bound
// by name), each also a line on the starting console.
#include <windows.h>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "velmo/console.h"
#include "velmo/dialogs.h"

namespace velmo::startup {
namespace {

using win::Wide;

using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// The box's answer; 0 when there is no user32 to show it.
int Box(UINT kind, const std::string& text, const std::string& caption) {
  ConsoleLine(Cat(caption, ": ", text));
  static MessageBoxFn box = win::Bind<MessageBoxFn>(L"user32.dll", "MessageBoxW");
  if (!box) return 0;
  return box(nullptr, Wide(text).c_str(), Wide(caption).c_str(), kind | MB_TOPMOST | MB_SETFOREGROUND);
}

}  // namespace

bool Confirm(const std::string& text, const std::string& caption) {
  return Box(MB_YESNO | MB_ICONQUESTION, text, caption) == IDYES;
}

bool ConfirmOK(const std::string& text, const std::string& caption) {
  return Box(MB_OKCANCEL | MB_ICONINFORMATION, text, caption) == IDOK;
}

void Message(const std::string& text, const std::string& caption) { Box(MB_OK | MB_ICONINFORMATION, text, caption); }

}  // namespace velmo::startup
