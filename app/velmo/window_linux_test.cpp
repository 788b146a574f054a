// The real program under Xvfb, talking to a fake service on loopback: the
// window opens, the page boots and its calls come back from the App through
// the binding, a screenshot shows a drawn window, a second launch exits 0 and
// brings the first forward, and a stop request closes the window through the
// App's shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <thread>

#include "base/strings.h"
#include "fakeservice/account.h"
#include "fakeservice/fakeservice.h"
#include "testing/netns.h"
#include "testing/wait.h"
#include "testing/xvfb.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;
using velmo::testing::Process;
using velmo::testing::WaitFor;

const std::string kVelmo = VELMO_BUILD "/app/velmo/velmo";
const std::string kShot = VELMO_BUILD "/tools/velmo-shot/velmo-shot";

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the program relaunches itself through pkexec when not root";
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    ASSERT_EQ(::access(kVelmo.c_str(), X_OK), 0) << "build the velmo target first";
    auto x = velmo::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Text();
    xvfb_ = std::move(*x);
    display_ = xvfb_->Display();
    auto svc = fakeservice::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = std::move(*svc);
    acc_ = std::make_unique<fakeservice::AccountService>(*svc_);
    home_ = fs::temp_directory_path() / velmo::testing::UniqueName("win");
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    xvfb_.reset();
    acc_.reset();
    svc_.reset();
    if (!home_.empty()) fs::remove_all(home_);
  }
  std::vector<std::string> Env(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "DISPLAY=" + display_, "HOME=" + home_.string(),
                                  kVelmo,          "--api",
                                  svc_->URL()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string display_;
  fs::path home_;
  std::unique_ptr<velmo::testing::Xvfb> xvfb_;
  std::unique_ptr<fakeservice::FakeService> svc_;
  std::unique_ptr<fakeservice::AccountService> acc_;
};

TEST_F(Window, OpensBootsAnswersAndStaysSingle) {
  // Links planted in the web view's old data folder lead to root's folders:
  // the web view, which runs as root, writes nothing there nor anywhere.
  const fs::path webview = home_ / ".config/Velmo/webview", outside = home_ / "outside";
  fs::create_directories(webview);
  fs::create_directories(outside);
  for (const char* name : {"cache", "localstorage", "hsts-storage.sqlite", "deviceidhashsalts"})
    fs::create_directory_symlink(outside, webview / name);
  auto app = Process::Start(Env({"--portable", "--debug"}));
  ASSERT_TRUE(app) << app.error().Text();
  Process& p = **app;
  auto has = [&](std::string_view s) { return p.Output().find(s) != std::string::npos; };

  ASSERT_TRUE(WaitFor([&] { return has("msg=\"first paint\""); }, std::chrono::seconds(60))) << p.Output();
  // The page asked for the version, the settings and the mode and had its
  // answers (the test page asks one after the other's answer; the real page
  // shows the version it got).
  for (const char* name : {"Version", "Settings", "Mode"})
    EXPECT_TRUE(WaitFor([&] { return has(Cat("msg=call name=", name, " ok=true")); }, std::chrono::seconds(30)))
        << name << "\n" << p.Output();
  if (fs::exists(VELMO_SOURCE "/frontend/index.html")) {
    // The page's boot asks the App for the account (no one signed in: null)
    // and asks the service for nothing else before that.
    EXPECT_TRUE(WaitFor([&] { return has("msg=call name=Account ok=true"); }, std::chrono::seconds(30))) << p.Output();
  } else {
    // The test page asks the window whether it is maximised.
    EXPECT_TRUE(WaitFor([&] { return has("msg=\"window function\" name=isMaximised"); }, std::chrono::seconds(30)))
        << p.Output();
  }
  // The App keeps its log and run mark in the per-user folder.
  EXPECT_TRUE(has(Cat("msg=\"Velmo started\" version=")));
  EXPECT_TRUE(fs::exists(home_ / ".config/Velmo/logs/velmo.log"));
  EXPECT_TRUE(fs::exists(home_ / ".config/Velmo/logs/running.json"));

  // Something is drawn: let the page settle, then look.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  fs::create_directories(VELMO_BUILD "/test-artifacts");
  std::string png = VELMO_BUILD "/test-artifacts/window.png";
  auto shot = velmo::testing::Run({"/usr/bin/env", "DISPLAY=" + display_, kShot, png});
  ASSERT_TRUE(shot) << shot.error().Text();
  EXPECT_EQ(shot->status, 0) << shot->output;
  std::printf("screenshot: %s\n%s", png.c_str(), shot->output.c_str());

  // A second launch hands over to the first and leaves.
  auto second = velmo::testing::Run(Env({"--portable"}), std::chrono::seconds(20));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, 0) << second->output;
  EXPECT_FALSE(second->output.find("window open") != std::string::npos) << second->output;
  EXPECT_TRUE(WaitFor([&] { return has("msg=\"window shown\""); }, std::chrono::seconds(10))) << p.Output();

  // A stop request closes the window; the shutdown hook runs once.
  auto code = p.Stop(SIGTERM, std::chrono::seconds(20));
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0) << p.Output();
  EXPECT_TRUE(has("msg=\"Velmo closed\"")) << p.Output();
  EXPECT_FALSE(fs::exists(home_ / ".config/Velmo/logs/running.json"));
  auto count = [](const fs::path& d) { return std::distance(fs::directory_iterator(d), fs::directory_iterator()); };
  EXPECT_EQ(count(webview), 4);
  EXPECT_EQ(count(outside), 0);
}

// A stop request as soon as the window is open, before its page has loaded,
// still ends the program through the App's shutdown: its run mark goes.
TEST_F(Window, ClosedBeforeItsPageLoadedTheProgramStillShutsDown) {
  auto app = Process::Start(Env({"--portable", "--debug"}));
  ASSERT_TRUE(app) << app.error().Text();
  Process& p = **app;
  auto has = [&](std::string_view s) { return p.Output().find(s) != std::string::npos; };
  ASSERT_TRUE(WaitFor([&] { return has("msg=\"window open\""); }, std::chrono::seconds(60))) << p.Output();
  auto code = p.Stop(SIGTERM, std::chrono::seconds(20));
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0) << p.Output();
  EXPECT_TRUE(has("msg=\"Velmo closed\"")) << p.Output();
  EXPECT_FALSE(fs::exists(home_ / ".config/Velmo/logs/running.json"));
}

// A lock that cannot be taken keeps the program from starting: a box says
// why, and nothing of the App runs.
TEST_F(Window, ALockThatCannotBeTakenStopsTheStart) {
  fs::create_directories(home_ / ".config/Velmo/velmo-app-5e0b2f4a.lock/x");
  // No display: the box is written to standard error only.
  auto r = velmo::testing::Run({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home_.string(), kVelmo, "--api",
                                svc_->URL(), "--portable", "--debug"},
                               std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 1) << r->output;
  EXPECT_NE(r->output.find("Velmo: Velmo не запустился: не удалось проверить, не открыт ли он уже"), std::string::npos)
      << r->output;
  EXPECT_EQ(r->output.find("Velmo started"), std::string::npos) << r->output;
}

TEST_F(Window, InstallerWindowHasNoLock) {
  // Not the installed copy and not portable: the installer window, which
  // takes no lock, so a second installer opens too.
  // The second starts once the first is up: two first runs creating the
  // per-user files at the same moment are not what this checks.
  auto open = [](Process* p) {
    return WaitFor([&] { return p->Output().find("msg=\"window open\" title=\"Установка Velmo\"") != std::string::npos; },
                   std::chrono::seconds(60));
  };
  auto first = Process::Start(Env({"--debug"}));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(open(first->get())) << (*first)->Output();
  auto second = Process::Start(Env({"--debug"}));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(open(second->get())) << (*second)->Output();
  EXPECT_FALSE(fs::exists(home_ / ".config/Velmo/velmo-app-5e0b2f4a.lock"));
}

}  // namespace
}  // namespace velmo::startup
