// The program installs and updates itself end to end: a downloaded setup of
// the test build runs the update side mode into an install root of the
// test's own, starts the installed copy under Xvfb, and that copy takes the
// simulator's signed release, swaps its own executable and starts the new
// version with "--wait" and its process id before it closes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "testing/netns.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;
using velmo::testing::Process;

const std::string kTestBuild = VELMO_BUILD "/app/velmo/testbuild/velmo_testbuild";
const std::string kSim = VELMO_BUILD "/tools/velmo-sim/velmo-sim";

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value after "name=" in a line of words.
std::string Word(const std::string& text, const std::string& name) {
  auto at = text.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return text.substr(at, text.find_first_of(" \n", at) - at);
}

bool Ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadAll(Cat("/proc/", pid, "/stat"));
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(UpdateEndToEnd, TheInstalledCopyUpdatesItselfFromTheSimulatorsRelease) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program relaunches itself through pkexec when not root";
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  ASSERT_EQ(::access(kTestBuild.c_str(), X_OK), 0) << "build the velmo_testbuild target first";
  ASSERT_EQ(::access(kSim.c_str(), X_OK), 0) << "build the velmo-sim target first";

  const fs::path root = fs::temp_directory_path() / velmo::testing::UniqueName("upd");
  fs::remove_all(root);
  fs::create_directories(root / "download");
  fs::create_directories(root / "home");
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{root};

  std::string display;
  for (int n = 100 + getpid() % 300;; ++n)
    if (!fs::exists(Cat("/tmp/.X11-unix/X", n)) && !fs::exists(Cat("/tmp/.X", n, "-lock"))) {
      display = Cat(":", n);
      break;
    }
  auto xvfb = Process::Start({"/usr/bin/Xvfb", display, "-screen", "0", "1400x900x24", "-nolisten", "tcp"});
  ASSERT_TRUE(xvfb) << xvfb.error().Text();
  const std::string sock = Cat("/tmp/.X11-unix/X", display.substr(1));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(sock); }, std::chrono::seconds(10)));

  // The release: a program that notes how it was started.
  const fs::path release = root / "release";
  std::ofstream(release) << "#!/bin/sh\necho \"$@\" > '" << (root / "new-version-started").string() << "'\n";
  fs::permissions(release, fs::perms::owner_all);
  auto sim = Process::Start({kSim, "--release", release.string(), "--release-version", "99.0", "--die-with-parent"});
  ASSERT_TRUE(sim) << sim.error().Text();
  ASSERT_TRUE(WaitFor([&] { return (*sim)->Output().find("key=") != std::string::npos; }, std::chrono::seconds(10)))
      << (*sim)->Output();
  const std::string base = Word((*sim)->Output(), "base"), key = Word((*sim)->Output(), "key");

  // The downloaded setup.
  const fs::path setup = root / "download/velmo-setup";
  fs::copy_file(kTestBuild, setup);
  auto run = Process::Start({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "DISPLAY=" + display,
                             "HOME=" + (root / "home").string(), "VELMO_TEST_ROOT=" + root.string(),
                             "VELMO_TEST_RELEASE_BASE=" + base, "VELMO_TEST_RELEASE_KEY=" + key,
                             "VELMO_TEST_APPLY_UPDATE=1", setup.string(), "--update"});
  ASSERT_TRUE(run) << run.error().Text();
  Process& p = **run;
  auto code = p.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0) << p.Output();

  // Installed from the setup, with its launcher, record and start task.
  const fs::path dir = root / "opt/Velmo";
  EXPECT_TRUE(fs::exists(root / "usr/share/applications/velmo.desktop"));
  EXPECT_TRUE(fs::exists(root / "home/.config/autostart/velmo.desktop"));
  EXPECT_FALSE(fs::exists(root / "home/Desktop/velmo.desktop"));

  // The installed copy found the release, swapped itself and started it.
  const fs::path mark = root / "new-version-started";
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(mark).empty(); }, std::chrono::seconds(90))) << p.Output();
  const std::string started = ReadAll(mark);
  ASSERT_TRUE(started.starts_with("--wait ")) << started;
  const pid_t old = static_cast<pid_t>(std::stol(started.substr(7)));
  EXPECT_TRUE(WaitFor([&] { return Ended(old); }, std::chrono::seconds(30))) << "the old copy quits";
  EXPECT_EQ(ReadAll(dir / "velmo"), ReadAll(release));
  EXPECT_NE(ReadAll(root / "var/lib/velmo/install.json").find("\"version\":\"99.0\""), std::string::npos)
      << ReadAll(root / "var/lib/velmo/install.json");
  // The running file was moved aside, not overwritten.
  int displaced = 0;
  for (auto& e : fs::directory_iterator(dir)) displaced += e.path().extension() == ".old";
  EXPECT_EQ(displaced, 1);
  EXPECT_NE(p.Output().find("test build: ApplyUpdate ok null"), std::string::npos) << p.Output();
  const std::string log = ReadAll(root / "home/.config/Velmo/logs/velmo.log");
  EXPECT_NE(log.find("installing the update in place"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmo::startup
