// What the program opens for the user is started by the desktop's shell:
// here a command that leaves a file, started through the shell's windows.
#include "shell/userlaunch_windows.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/dll_windows.h"

namespace velmo::shell {
namespace {

namespace fs = std::filesystem;

TEST(DesktopUser, TheDesktopsShellStartsWhatIsAsked) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const fs::path mark = fs::temp_directory_path() / ("velmo-launched-" + std::to_string(GetCurrentProcessId()));
  fs::remove(mark);
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  auto r = LaunchAsDesktopUser(cmd, L"/c echo launched> \"" + mark.wstring() + L"\"");
  ASSERT_TRUE(r) << r.error().Text();
  // The shell starts it on its own time: waited for, within a generous bound.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(mark));
  std::error_code e;
  for (int i = 0; i < 100 && fs::exists(mark) && !fs::remove(mark, e); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CoUninitialize();
}

}  // namespace
}  // namespace velmo::shell
