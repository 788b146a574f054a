// A stand-in for Microsoft's WebView2 bootstrapper, for the bootstrapper's
// test: started with "/silent /install" it tries to move its own file
// aside, as another process could if the file were not held, and ends
// with 3 when it could (put back first), 0x80070005 when it could not.
#include <windows.h>

#include <string>

int main() {
  std::wstring line = GetCommandLineW();
  if (line.find(L"/silent /install") == std::wstring::npos) return 2;
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 4;
  const std::wstring aside = std::wstring(self) + L".aside";
  if (MoveFileExW(self, aside.c_str(), 0)) {
    MoveFileExW(aside.c_str(), self, 0);
    return 3;
  }
  return static_cast<int>(0x80070005);
}
