/*
 * Checks the real Linux adapter through the System interface, with its log caught in memory. The
 * cases start real programs (sh, echo, false, sleep) and read facts of the machine they run on, so
 * most of those facts are checked only for being plausible. The Documents case changes the
 * environment of the whole process and puts it back at its end.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/sys.h"
#include "desktop/core/testutil.h"

namespace velmo::desktop {
namespace {

struct Linux : ::testing::Test {
  // Declared before sys, whose initializer hands this sink to the logger.
  std::shared_ptr<MemorySink> lines = std::make_shared<MemorySink>();
  std::shared_ptr<System> sys = NewSystem(Logger(lines, Level::Debug));
};

TEST_F(Linux, CommandsRunAsArgumentVectors) {
  auto ctx = Context::Background();
  // The argument after the script becomes $0 of sh and is not run, so only the two echo lines
  // appear, errors and output in one text.
  CommandResult r = sys->Run(*ctx, {"sh", "-c", "echo out; echo err >&2", "$(touch /tmp/never)"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "out\nerr\n");
  // A text with shell syntax is one argument, never a command.
  r = sys->Run(*ctx, {"echo", "a; false", "$(id)"});
  EXPECT_EQ(r.output, "a; false $(id)\n");
  r = sys->Run(*ctx, {"false"});
  ASSERT_TRUE(r.error);
  r = sys->Run(*ctx, {"no-such-command-velmo"});
  ASSERT_TRUE(r.error);
  // The 10 second sleep outlasts the 100 ms limit by far, so the run can end only by the kill.
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::milliseconds(100));
  r = sys->Run(*short_ctx, {"sleep", "10"});
  cancel();
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), ::testing::HasSubstr("killed"));
}

TEST_F(Linux, ConsoleTextAndSystemFacts) {
  EXPECT_EQ(sys->DecodeOEM("привет"), "привет");
  // "Привет" in CP866: 0x8F cannot begin a UTF-8 character, so the text goes through the
  // conversion.
  EXPECT_EQ(sys->DecodeOEM("\x8f\xe0\xa8\xa2\xa5\xe2"), "Привет");
  EXPECT_FALSE(sys->OSName().empty());
  EXPECT_GT(sys->Pid(), 0);
  EXPECT_TRUE(sys->Running(sys->Pid()));
  EXPECT_FALSE(sys->Running(0));
  EXPECT_LT(sys->BootedAt(), std::chrono::system_clock::now());
  EXPECT_EQ(sys->TraceArgs("192.0.2.1").back(), "192.0.2.1");
  EXPECT_FALSE(sys->PowerShell(*Context::Background(), "Get-Item x"));
  sys->Policy();
  std::string all;
  for (const auto& l : lines->Lines()) all += l;
  EXPECT_THAT(all, ::testing::HasSubstr("no PowerShell on this system"));
  EXPECT_THAT(all, ::testing::HasSubstr("no background-download policy on this system"));
}

TEST_F(Linux, DocumentsFromTheUserDirs) {
  testutil::TempDir d;
  std::string home = d.Path();
  std::filesystem::create_directories(home + "/.config");
  std::ofstream(home + "/.config/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Бумаги\"\n";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  std::string xdg = old_xdg ? old_xdg : "";
  // With XDG_CONFIG_HOME unset, the settings are looked for in .config under the new HOME. The
  // checks up to the restore are EXPECT, which go on after a failure, so the old values come back
  // either way.
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(sys->UserDocuments(), home + "/Бумаги");
  std::filesystem::remove(home + "/.config/user-dirs.dirs");
  EXPECT_EQ(sys->UserDocuments(), home + "/Documents");
  setenv("HOME", old_home.c_str(), 1);
  if (old_xdg) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
}

}  // namespace
}  // namespace velmo::desktop
