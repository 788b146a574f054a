// The program's entry on Windows: the arguments as the system keeps them
// (UTF-16), passed on as UTF-8. shell32's parser is bound by name; without
// it the runtime's own argument vector is used. The DLL search is
// restricted to System32 first (base/dll_windows.h).
#include <windows.h>

#include <string>
#include <vector>

#include "base/dll_windows.h"
#include "velmo/startup.h"

namespace {

using ParseFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);

}  // namespace

int main(int argc, char** argv) {
  // Before anything is loaded by name: System32 only.
  velmo::win::RestrictDllSearch();
  auto parse = velmo::win::Bind<ParseFn>(L"shell32.dll", "CommandLineToArgvW");
  int n = 0;
  LPWSTR* wide = parse ? parse(::GetCommandLineW(), &n) : nullptr;
  if (!wide) return velmo::startup::Main(argc, argv);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(velmo::win::UTF8(wide[i]));
  ::LocalFree(wide);
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return velmo::startup::Main(n, ptrs.data());
}
