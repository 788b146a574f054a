#include "wg/tun/tun_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/companion_windows.h"
#include "base/dll_windows.h"
#include "wg/tun/tun.h"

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

// A library that no one signed is refused by name before it is loaded; one
// taken as signed (the check stood in for) without Wintun's functions is
// refused for them.
TEST(Wintun, AnUnsignedLibraryOrOneWithoutTheFunctionsIsRefused) {
  wchar_t sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmo-wintun-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::wstring(sys) + L"\\kernel32.dll", dir / "wintun.dll",
                             std::filesystem::copy_options::overwrite_existing);
  auto unsigned_ = CheckWintun((dir / "wintun.dll").wstring());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().Code(), Errc::Permission);
  EXPECT_NE(unsigned_.error().Text().find("файл wintun.dll отклонён: у него нет цифровой подписи"), std::string::npos)
      << unsigned_.error().Text();

  win::SetCompanionCheckForTests([](const std::wstring&) { return Result<void>(Ok()); });
  auto r = CheckWintun(std::wstring(sys) + L"\\kernel32.dll");
  win::SetCompanionCheckForTests({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Unsupported);
  EXPECT_NE(r.error().Text().find("has no WintunCreateAdapter"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace velmo::wg
