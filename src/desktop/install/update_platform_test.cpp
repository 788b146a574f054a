/*
 * Runs the portable update platform on a recording system and in-memory files, so that path rules
 * other than the host's can be tried and no program is started. Each test sets the running
 * program's path in a Recorded, builds the platform over a TestSystem that refers to it, and then
 * reads back the started argument vectors and the file map. The Recorded has to outlive the
 * platform, as TestSystem keeps only a reference.
 */
#include "desktop/install/update_platform.h"

#include <gtest/gtest.h>

#include <cctype>

#include "desktop/install/swaptest.h"

namespace velmo::desktop {
namespace {

using testutil::MemFiles;

// A system of the tests' own making: its paths compare without regard to
// case, and it records what it is asked to start.
struct Recorded {
  std::string own;
  std::vector<std::vector<std::string>> started;
  bool startFails = false;
  // Shared with the platform through Files(), so a test sees the very map the platform writes to
  // and can fill it beforehand.
  std::shared_ptr<MemFiles> files = std::make_shared<MemFiles>();
};

class TestSystem final : public UpdateSystem {
 public:
  explicit TestSystem(Recorded& r) : r_(r) {}
  std::string OwnExe() override { return r_.own; }
  bool SamePath(const std::string& a, const std::string& b) override {
    // Unequal lengths end it here, so the loop can index b by a's length.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  Result<void> Start(const std::vector<std::string>& args) override {
    // Recorded before the failure is answered, so a refused start can still be checked for its
    // arguments.
    r_.started.push_back(args);
    if (r_.startFails) return Fail(Errc::IO, "start");
    return {};
  }
  std::string ProcessId() override { return "77"; }
  std::string_view Separators() override { return "\\/"; }
  std::string_view SetupSuffix() override { return ".exe"; }
  std::shared_ptr<SwapFiles> Files() override { return r_.files; }

 private:
  Recorded& r_;
};

TEST(UpdatePlatform, AsksTheSystemForPathsAndStartsWithItsProcessId) {
  Recorded r;
  r.own = "C:\\Program Files\\Velmo\\VELMO.EXE";
  auto plat = NewUpdatePlatformOn(std::make_unique<TestSystem>(r), "c:\\program files\\velmo\\velmo.exe", nullptr);
  EXPECT_TRUE(plat->RunningInstalled());

  ASSERT_TRUE(plat->StartNewVersion());
  auto setup = plat->SaveSetup("setup bytes", "1.13.2");
  ASSERT_TRUE(setup) << setup.error().Text();
  // The setup's folder is cut from the running program's path and keeps its capitals, while the
  // start above uses the installed path as it was given.
  EXPECT_EQ(*setup, "C:\\Program Files\\Velmo\\Velmo-Setup-1.13.2.exe");
  EXPECT_EQ(r.files->files.at(*setup), "setup bytes");
  ASSERT_TRUE(plat->StartUpdater(*setup));
  EXPECT_EQ(r.started, (std::vector<std::vector<std::string>>{
                           {"c:\\program files\\velmo\\velmo.exe", "--wait", "77"},
                           {*setup, "--update", "--wait", "77"},
                       }));

}

// Where the running program cannot be renamed over, the new one is started
// from its staged name and the old one stays whole at the path; a staged
// program that cannot be started is removed.
TEST(UpdatePlatform, AStagedProgramIsStartedFromBesideTheInstalledOne) {
  const std::string exe = "c:\\program files\\velmo\\velmo.exe";
  for (bool startFails : {false, true}) {
    SCOPED_TRACE(startFails);
    Recorded r;
    r.own = exe;
    r.startFails = startFails;
    auto plat = NewUpdatePlatformOn(std::make_unique<TestSystem>(r), exe, nullptr);
    r.files->files[exe] = "old program";
    ASSERT_TRUE(plat->SwapUpdate("new program", "1.13.2"));
    EXPECT_EQ(r.files->files.at(exe), "old program");
    EXPECT_EQ(r.files->files.at(exe + ".new"), "new program");
    EXPECT_EQ(plat->StartNewVersion().has_value(), !startFails);
    EXPECT_EQ(r.started, (std::vector<std::vector<std::string>>{{exe + ".new", "--wait", "77"}}));
    if (startFails) {
      // The failed start removed ".new" alone, so the map is back to what it was before the swap.
      EXPECT_EQ(r.files->files, (std::map<std::string, std::string>{{exe, "old program"}}));
    }
  }
  // In one rename where the system allows it: the new program is at the path.
  Recorded r;
  r.own = exe;
  r.files->renamesOverRunning = true;
  auto plat = NewUpdatePlatformOn(std::make_unique<TestSystem>(r), exe, nullptr);
  r.files->files[exe] = "old program";
  ASSERT_TRUE(plat->SwapUpdate("new program", "1.13.2"));
  EXPECT_EQ(r.files->files, (std::map<std::string, std::string>{{exe, "new program"}}));
  ASSERT_TRUE(plat->StartNewVersion());
  EXPECT_EQ(r.started, (std::vector<std::vector<std::string>>{{exe, "--wait", "77"}}));
}

TEST(UpdatePlatform, RefusesNamesItDidNotMakeAndUnknownFolders) {
  Recorded r;
  r.own = "/opt/Velmo/velmo";
  auto plat = NewUpdatePlatformOn(std::make_unique<TestSystem>(r), "/usr/bin/velmo", nullptr);
  EXPECT_FALSE(plat->RunningInstalled());
  // Each is refused with Invalid by DottedVersion before a file is touched, even "1.2 " for its
  // trailing space, which is why the map is still empty after the loop.
  for (const char* bad : {"../x", "1.2/../../x", "", "1.2 "}) {
    SCOPED_TRACE(bad);
    auto s = plat->SaveSetup("x", bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Code(), Errc::Invalid);
    auto w = plat->SwapUpdate("x", bad);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Code(), Errc::Invalid);
  }
  EXPECT_TRUE(r.files->files.empty());

  // The version is valid here, so the refusal comes from the folder: "" is an unknown path and
  // "velmo" has no separator to cut at. Neither falls back to the current folder.
  for (const char* own : {"", "velmo"}) {
    SCOPED_TRACE(own);
    r.own = own;
    EXPECT_FALSE(plat->RunningInstalled());
    auto s = plat->SaveSetup("x", "1.2");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Code(), Errc::NotFound);
  }
  EXPECT_TRUE(r.files->files.empty());
}

}  // namespace
}  // namespace velmo::desktop
