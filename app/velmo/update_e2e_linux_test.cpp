// The program installs and updates itself end to end: a downloaded setup of
// the test build runs the update side mode into an install root of the
// test's own, starts the installed copy under Xvfb, and that copy takes the
// simulator's signed release (the test build again, told apart by bytes
// added at its end), swaps its own executable and starts the new version
// with "--wait" and its process id before it closes; the new version waits
// for it and starts. A portable copy saves the release beside itself and
// starts it as its setup, which installs, starts the installed copy and
// removes itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "desktop/core/version.h"
#include "testing/netns.h"
#include "testing/wait.h"
#include "testing/xvfb.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;
using velmo::testing::Process;
using velmo::testing::WaitFor;

const std::string kTestBuild = VELMO_BUILD "/app/velmo/testbuild/velmo_testbuild";
const std::string kSim = VELMO_BUILD "/tools/velmo-sim/velmo-sim";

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

// Xvfb, the simulator's release (a program that notes how it was started)
// and a root of the test's own.
class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the program relaunches itself through pkexec when not root";
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    ASSERT_EQ(::access(kTestBuild.c_str(), X_OK), 0) << "build the velmo_testbuild target first";
    ASSERT_EQ(::access(kSim.c_str(), X_OK), 0) << "build the velmo-sim target first";
    root = fs::temp_directory_path() / velmo::testing::UniqueName("upd");
    fs::remove_all(root);
    fs::create_directories(root / "download");
    fs::create_directories(root / "home");

    auto x = velmo::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Text();
    xvfb = std::move(*x);
    display = xvfb->Display();

    // The release is the test build built as 99.0: its version note says so.
    std::string bytes = ReadAll(kTestBuild);
    const std::string note = std::string("Velmo\0\0\0", 8) + desktop::kVersion;
    const auto at = bytes.find(note);
    ASSERT_NE(at, std::string::npos) << "the test build carries no version note";
    std::string version("99.0");
    version.resize(desktop::kVersionNoteSize, '\0');
    bytes.replace(at + 8, version.size(), version);
    std::ofstream(release, std::ios::binary) << bytes << "\nrelease 99.0\n";
    fs::permissions(release, fs::perms::owner_all);
    auto s = Process::Start({kSim, "--release", release.string(), "--release-version", "99.0", "--die-with-parent"});
    ASSERT_TRUE(s) << s.error().Text();
    sim = std::move(*s);
    ASSERT_TRUE(WaitFor([&] { return sim->Output().find("key=") != std::string::npos; }, std::chrono::seconds(10)))
        << sim->Output();
  }
  void TearDown() override {
    for (pid_t pid : Copies("")) ::kill(pid, SIGKILL);
    sim.reset();
    xvfb.reset();
    if (!root.empty()) fs::remove_all(root);
    fs::remove(release);
  }
  // The test build with the root, the release server and the update calls.
  std::vector<std::string> Program(const fs::path& exe, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "DISPLAY=" + display,
                                  "HOME=" + (root / "home").string(), "VELMO_TEST_ROOT=" + root.string(),
                                  "VELMO_TEST_RELEASE_BASE=" + Word(sim->Output(), "base"),
                                  "VELMO_TEST_RELEASE_KEY=" + Word(sim->Output(), "key"),
                                  "VELMO_TEST_APPLY_UPDATE=" + (root / "applied").string(), exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The running copies of the program under the root (their arguments
  // holding args, when given).
  std::vector<pid_t> Copies(const std::string& args) {
    std::vector<pid_t> out;
    if (root.empty()) return out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code e2;
      std::string exe = fs::read_symlink(e.path() / "exe", e2).string();
      if (e2 || !exe.starts_with(root.string() + "/")) continue;
      std::string cmd = ReadAll(e.path() / "cmdline");
      for (char& c : cmd) c = c == '\0' ? ' ' : c;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (!Ended(pid) && cmd.find(args) != std::string::npos) out.push_back(pid);
    }
    return out;
  }
  std::string Log() { return ReadAll(root / "home/.config/Velmo/logs/velmo.log"); }
  static int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  fs::path root;
  fs::path release = fs::temp_directory_path() / velmo::testing::UniqueName("release");
  std::string display;
  std::unique_ptr<velmo::testing::Xvfb> xvfb;
  std::unique_ptr<Process> sim;
};

TEST_F(UpdateEndToEnd, TheInstalledCopyUpdatesItselfFromTheSimulatorsRelease) {
  // The downloaded setup.
  const fs::path setup = root / "download/velmo-setup";
  fs::copy_file(kTestBuild, setup);
  auto run = Process::Start(Program(setup, {"--update"}));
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

  // The installed copy found the release, swapped itself in one rename and
  // started the new version, which waited for it to end and then started
  // its own window.
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "installing the update in place") == 1; }, std::chrono::seconds(90)))
      << Log();
  ASSERT_TRUE(WaitFor([&] { return Count(Log(), "webkitgtk") == 2; }, std::chrono::seconds(90))) << Log();
  EXPECT_EQ(ReadAll(dir / "velmo"), ReadAll(release));
  EXPECT_NE(ReadAll(root / "var/lib/velmo/install.json").find("\"version\":\"99.0\""), std::string::npos)
      << ReadAll(root / "var/lib/velmo/install.json");
  auto copies = Copies("--wait ");
  ASSERT_EQ(copies.size(), 1u) << Log();
  EXPECT_EQ(Copies("").size(), 1u) << "the old copy has ended";
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "velmo");
}

TEST_F(UpdateEndToEnd, APortableCopyStartsTheReleaseAsItsSetup) {
  const fs::path portable = root / "download/velmo";
  fs::copy_file(kTestBuild, portable);
  auto run = Process::Start(Program(portable, {"--portable"}));
  ASSERT_TRUE(run) << run.error().Text();
  Process& p = **run;
  auto code = p.Wait(std::chrono::seconds(90));
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0) << p.Output();
  EXPECT_NE(Log().find("starting the update"), std::string::npos) << Log();
  // The saved setup installed the release, started the installed copy and
  // removed itself.
  const fs::path dir = root / "opt/Velmo";
  EXPECT_TRUE(WaitFor([&] { return Copies("").size() == 1 && fs::exists(dir / "velmo"); }, std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ(ReadAll(dir / "velmo"), ReadAll(release));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(root / "download/Velmo-Setup-99.0"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(portable));
}

}  // namespace
}  // namespace velmo::startup
