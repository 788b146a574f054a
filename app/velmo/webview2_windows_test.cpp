// The WebView2 bootstrap where no runtime is installed (wine has none): the
// bootstrapper is looked for beside the program, and its failure code is
// the reason given. The stand-in bootstrapper is this test program itself,
// which, started with the bootstrapper's arguments, ends at once with a
// failure code.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/dll_windows.h"
#include "base/log.h"
#include "velmo/runtime.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;

const bool kBootstrapper = [] {
  std::wstring line = GetCommandLineW();
  if (line.find(L"/silent /install") != std::wstring::npos) ExitProcess(0x80070005);
  return true;
}();

TEST(WebView2, TheBootstrapperBesideTheProgramAndItsFailure) {
  ASSERT_TRUE(kBootstrapper);
  const fs::path self = win::ProgramPath();
  const fs::path setup = self.parent_path() / L"MicrosoftEdgeWebview2Setup.exe";
  fs::remove(setup);
  Logger log;
  auto missing = EnsureRuntime(log);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("MicrosoftEdgeWebview2Setup.exe"), std::string::npos) << missing.error().Text();

  fs::copy_file(self, setup);
  auto failed = EnsureRuntime(log);
  fs::remove(setup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "установщик Microsoft завершился с кодом 0x80070005");
}

}  // namespace
}  // namespace velmo::startup
