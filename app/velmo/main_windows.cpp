// The program's entry on Windows: the arguments as the system keeps them
// (UTF-16), passed on as UTF-8. shell32's parser is bound by name; without
// it the runtime's own argument vector is used.
#include <windows.h>

#include <string>
#include <vector>

#include "velmo/startup.h"

namespace {

using ParseFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);

std::string Narrow(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto parse = shell ? reinterpret_cast<ParseFn>(reinterpret_cast<void*>(::GetProcAddress(shell, "CommandLineToArgvW")))
                     : nullptr;
  int n = 0;
  LPWSTR* wide = parse ? parse(::GetCommandLineW(), &n) : nullptr;
  if (!wide) return velmo::startup::Main(argc, argv);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return velmo::startup::Main(n, ptrs.data());
}
