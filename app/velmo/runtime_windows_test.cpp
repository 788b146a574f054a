// The window's error box on Windows: its advice fits the cause.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmo::startup
