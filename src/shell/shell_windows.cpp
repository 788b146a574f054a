// The window on Windows. The page's side of the window (the binding of the
// operations, the embedded files, the relay of a second launch's knock) is
// the portable code of this package; what remains here is the web view
// itself, which needs the WebView2 SDK. This build carries no WebView2 SDK,
// so Run says so instead of opening a window. The error box and the runtime's
// version need only the system.
#include <windows.h>

#include <cstdio>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "shell/shell.h"

namespace velmo::shell {
namespace {

using win::Wide;

std::string Narrow(const wchar_t* w, size_t len) { return win::UTF8(std::wstring_view(w, len)); }

using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

MessageBoxFn MessageBoxFunction() {
  static MessageBoxFn f = win::Bind<MessageBoxFn>(L"user32.dll", "MessageBoxW");
  return f;
}

// The WebView2 runtime's client key: the version it keeps under "pv", for
// all users and for this user.
constexpr const wchar_t* kRuntimeKeys[][2] = {
    {L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"HKLM"},
    {L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"HKLM"},
    {L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"HKCU"},
};

std::string ReadVersion(HKEY root, const wchar_t* key) {
  wchar_t buf[64];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, key, L"pv", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  size_t len = size / sizeof(wchar_t);
  while (len && buf[len - 1] == L'\0') --len;
  return Narrow(buf, len);
}

}  // namespace

Result<void> Run(Options) {
  return Fail(Errc::Unsupported,
              "окно Velmo для Windows не входит в эту сборку: она сделана без WebView2 SDK");
}

void Alert(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (auto box = MessageBoxFunction())
    box(nullptr, Wide(text).c_str(), Wide(caption).c_str(), MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
}

std::string RuntimeVersion() {
  for (const auto& k : kRuntimeKeys) {
    std::string v = ReadVersion(k[1][2] == L'L' ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, k[0]);
    // The updater writes "0.0.0.0" for a runtime it removed.
    if (!v.empty() && v != "0.0.0.0") return v;
  }
  return {};
}

}  // namespace velmo::shell
