// The system's registry as the registry sources read it, over keys of the
// test's own under the user's hive.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "library/registry.h"

namespace velmo::library {
namespace {

std::wstring W(const std::string& s) { return win::Wide(s); }

void SetString(const std::string& path, const std::string& name, const std::string& v) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, W(path).c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  std::wstring w = W(v);
  ASSERT_EQ(RegSetValueExW(k, W(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                           static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST(SystemRegistry, SubkeysAndStrings) {
  const std::string base = Cat("Software\\VelmoTest\\Library-", GetCurrentProcessId(), "-", GetTickCount64());
  SetString(base + "\\Games\\1207658924", "path", "D:\\Игры\\Witcher");
  SetString(base + "\\Games\\1207658925", "path", "C:\\GOG\\Other");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, W(base + "\\Games\\1207658925").c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  DWORD n = 5;
  RegSetValueExW(k, L"number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  RegCloseKey(k);

  const Registry& reg = SystemRegistry();
  auto names = reg.Subkeys(Hive::CurrentUser, View::Bits64, base + "\\Games");
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"1207658924", "1207658925"}));
  auto key = reg.Open(Hive::CurrentUser, View::Bits64, base + "\\games\\1207658924");
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->String("path").value(), "D:\\Игры\\Witcher");
  EXPECT_EQ((*key)->String("missing").error().Code(), Errc::NotFound);
  auto other = reg.Open(Hive::CurrentUser, View::Bits64, base + "\\Games\\1207658925");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->String("number").error().Code(), Errc::Invalid);
  EXPECT_EQ(reg.Subkeys(Hive::CurrentUser, View::Bits64, base + "\\None").error().Code(), Errc::NotFound);
  EXPECT_FALSE(reg.Open(Hive::CurrentUser, View::Bits32, base + "\\None"));

  RegDeleteTreeW(HKEY_CURRENT_USER, W(base).c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, W(base).c_str());
}

}  // namespace
}  // namespace velmo::library
