/*
 * Checks two ways of failing to load Wintun: CreateTun with no library beside the program, and
 * CheckWintun on a library that lacks the needed functions.
 */
#include "wg/tun_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/dll_windows.h"
#include "wg/tun.h"

namespace velmo::wg {
namespace {

// The test program's folder holds no wintun.dll.
TEST(Wintun, AMissingLibrarySaysWhereItBelongs) {
  auto t = CreateTun("velmo-test", 1420);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Code(), Errc::NotFound);
  EXPECT_NE(t.error().Text().find("wintun.dll must be placed beside the program"), std::string::npos)
      << t.error().Text();
}

TEST(Wintun, ALibraryWithoutTheFunctionsIsRefused) {
  wchar_t sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  // kernel32.dll exists and loads, so the error must come from the function lookup and not from a
  // missing file.
  auto r = CheckWintun(std::wstring(sys) + L"\\kernel32.dll");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Unsupported);
  EXPECT_NE(r.error().Text().find("has no WintunCreateAdapter"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace velmo::wg
