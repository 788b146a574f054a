#include <windows.h>

#include <gtest/gtest.h>

#include "base/environ.h"

namespace velmo {
namespace {

// A folder in a user's profile named in Cyrillic comes out as UTF-8, long
// values and unset variables too.
TEST(Environ, ReadsTheEnvironmentAsWideText) {
  struct Case {
    const wchar_t* name;
    std::wstring value;  // empty: unset
    std::string want;
  } cases[] = {
      {L"VELMO_TEST_LOCAL", L"C:\\Users\\Иван\\AppData\\Local", "C:\\Users\\Иван\\AppData\\Local"},
      {L"VELMO_TEST_LONG", std::wstring(1000, L'ж'), [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "ж";
         return s;
       }()},
      {L"VELMO_TEST_UNSET", L"", ""},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableW(c.name, c.value.empty() ? nullptr : c.value.c_str());
    std::string name;
    for (const wchar_t* p = c.name; *p; ++p) name += static_cast<char>(*p);
    EXPECT_EQ(EnvText(name), c.want) << name;
  }
}

}  // namespace
}  // namespace velmo
