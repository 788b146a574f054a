#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "gamelog/valorant.h"

namespace velmo::gamelog {
namespace {

// A user whose name is in Cyrillic has a profile folder in Cyrillic: the
// log's path keeps it (the environment is wide text, not the ANSI code page).
TEST(ValorantWindows, TheLogUnderACyrillicProfile) {
  wchar_t old[4096] = {};
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", old, 4096);
  // Set through the C runtime, which also keeps its own narrow copy.
  _wputenv_s(L"LOCALAPPDATA", L"C:\\Users\\Иван\\AppData\\Local");
  std::string got = ValorantLog();
  _wputenv_s(L"LOCALAPPDATA", n ? old : L"");
  EXPECT_EQ(got, "C:\\Users\\Иван\\AppData\\Local\\VALORANT\\Saved\\Logs\\ShooterGame.log");
}

}  // namespace
}  // namespace velmo::gamelog
