// The per-user folder on Windows: the user's roaming configuration folder,
// wherever the program was started from.
#include <windows.h>

#include <gtest/gtest.h>

#include "desktop/core/paths.h"

namespace velmo::desktop {
namespace {

TEST(WindowsPaths, TheUserFolderIsUnderAppData) {
  wchar_t old[32768];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", old, 32768);
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", L"C:\\Users\\Игрок\\AppData\\Roaming"));
  Paths p = DefaultPaths();
  EXPECT_EQ(p.Dir, "C:\\Users\\Игрок\\AppData\\Roaming\\Velmo");
  EXPECT_EQ(p.State.rfind(p.Dir, 0), 0u);
  EXPECT_EQ(p.Log.rfind(p.Dir, 0), 0u);
  if (n > 0 && n < 32768) SetEnvironmentVariableW(L"APPDATA", old);
}

}  // namespace
}  // namespace velmo::desktop
