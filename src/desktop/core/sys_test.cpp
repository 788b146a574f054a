#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/sys.h"
#include "desktop/core/testutil.h"
#include "desktop/install/download_policy.h"

namespace velmo::desktop {
namespace {

using testutil::FakePolicy;

TEST(Updates, SetOnlyWhatIsAbsentAndRemoveOnlyWhatStillHoldsOurValue) {
  FakePolicy p;
  auto [set, err] = SlowUpdates(&p);
  EXPECT_FALSE(err);
  EXPECT_EQ(set, (std::vector<std::string>{"DOMaxBackgroundDownloadBandwidth"}));
  EXPECT_EQ(p.values.at("DOMaxBackgroundDownloadBandwidth"), 256u);
  // Already there: not named, not changed.
  auto again = SlowUpdates(&p);
  EXPECT_TRUE(again.first.empty());
  // Changed meanwhile: left.
  p.values["DOMaxBackgroundDownloadBandwidth"] = 512;
  EXPECT_TRUE(RestoreUpdates(&p, set));
  EXPECT_EQ(p.values.at("DOMaxBackgroundDownloadBandwidth"), 512u);
  p.values["DOMaxBackgroundDownloadBandwidth"] = 256;
  p.values["SomeoneElses"] = 256;
  EXPECT_TRUE(RestoreUpdates(&p, {"SomeoneElses", "DOMaxBackgroundDownloadBandwidth"}));
  EXPECT_EQ(p.values, (std::map<std::string, std::uint32_t>{{"SomeoneElses", 256}}));
  // Another type is rewritten as ours.
  p.wrong_type = {"DOMaxBackgroundDownloadBandwidth"};
  EXPECT_EQ(SlowUpdates(&p).first.size(), 1u);
}

struct Linux : ::testing::Test {
  std::shared_ptr<MemorySink> lines = std::make_shared<MemorySink>();
  std::shared_ptr<System> sys = NewSystem(Logger(lines, Level::Debug));
};

TEST_F(Linux, CommandsRunAsArgumentVectors) {
  auto ctx = Context::Background();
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
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::milliseconds(100));
  r = sys->Run(*short_ctx, {"sleep", "10"});
  cancel();
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->Text(), ::testing::HasSubstr("killed"));
}

TEST_F(Linux, ConsoleTextAndSystemFacts) {
  EXPECT_EQ(sys->DecodeOEM("привет"), "привет");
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

TEST_F(Linux, NoBackgroundDownloadPolicyIsEverTakenAsSet) {
  PolicyStore* p = sys->Policy();
  ASSERT_TRUE(p);
  auto [set, err] = SlowUpdates(p);
  EXPECT_TRUE(set.empty());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), Errc::Unsupported);
  for (auto r : {p->Set("DOMaxBackgroundDownloadBandwidth", 256), p->Delete("DOMaxBackgroundDownloadBandwidth")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Unsupported);
  }
  // A name a state file kept from before is nothing to remove here.
  EXPECT_TRUE(RestoreUpdates(p, {"DOMaxBackgroundDownloadBandwidth"}));
}

TEST_F(Linux, DocumentsFromTheUserDirs) {
  testutil::TempDir d;
  std::string home = d.Path();
  std::filesystem::create_directories(home + "/.config");
  std::ofstream(home + "/.config/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Бумаги\"\n";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  std::string xdg = old_xdg ? old_xdg : "";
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
