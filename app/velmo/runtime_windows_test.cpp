// The window's error box on Windows: its advice fits the cause.
#include <gtest/gtest.h>
#include <windows.h>

#include "shell/shell.h"
#include "velmo/runtime.h"
#include "velmo/texts.h"

namespace velmo::startup {
namespace {

TEST(WindowBox, AdviceFitsTheCause) {
  struct Case {
    const char* name;
    Error error;
    std::string_view advice;
  } cases[] = {
      {"missing loader", Error::WithPayload(Errc::NotFound, "нет файла WebView2Loader.dll рядом с Velmo.exe",
                                            shell::MissingFile{"WebView2Loader.dll"}),
       kWindowAdviceReinstall},
      {"no runtime", Error(Errc::IO, "WebView2: создать среду: HRESULT 0x80070002"), kWindowAdviceWindows},
      {"wrapped loader", Error::Wrap("window", Error::WithPayload(Errc::NotFound, "нет файла", shell::MissingFile{"x"})),
       kWindowAdviceReinstall},
  };
  for (const auto& c : cases) {
    std::string box = WindowBox(c.error);
    EXPECT_EQ(box, std::string(kWindowFailed) + c.error.Text() + std::string(c.advice)) << c.name;
  }
}

// Without a loader beside the program the runtime's version is the one its
// updater recorded for this user, and there is no loader to compare with.
TEST(RuntimeVersion, TheUpdatersRecordWithoutALoader) {
  const wchar_t* key = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  ASSERT_EQ(shell::RuntimeVersion(), "") << "no runtime in a fresh prefix";
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
  const wchar_t v[] = L"109.0.1518.78";
  ::RegSetValueExW(k, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof v);
  ::RegCloseKey(k);
  struct Drop {
    const wchar_t* key;
    ~Drop() { ::RegDeleteKeyW(HKEY_CURRENT_USER, key); }
  } drop{key};
  EXPECT_EQ(shell::RuntimeVersion(), "109.0.1518.78");
  auto c = shell::CompareRuntimeVersions("109.0.1518.78", kMinWebView2);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Find<shell::MissingFile>()) << c.error().Text();
}

}  // namespace
}  // namespace velmo::startup
