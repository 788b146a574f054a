// The learn flow end to end on this system: a real program run under a game's
// process name in a network namespace of the test's own, the Linux trace and
// tables, and the fake service's learn endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "desktop/learn/learn.h"
#include "base/strings.h"
#include "desktop/core/testutil.h"
#include "fakeservice/account.h"
#include "fakeservice/learn.h"
#include "learn/polltrace_linux.h"
#include "learn/programs.h"
#include "learn/system.h"
#include "testing/netns.h"
#include "testing/udpgame.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmo::testing::Netns;
using velmo::testing::UniqueName;

// Runs a real App against the fake service and on a fake clock, while the programs and their
// traffic are real. Members are destroyed in reverse order, so the App goes before the clock and
// the service it uses.
struct LearnOnLinux : ::testing::Test {
  testutil::TempDir dir;
  std::unique_ptr<fakeservice::FakeService> svc = std::move(*fakeservice::FakeService::Start());
  fakeservice::AccountService acc{*svc};
  fakeservice::LearnService learnSvc{*svc, {.notReadyPolls = 1}};
  FakeClock clock;
  std::unique_ptr<App> app;
  LearnParts parts;

  void SetUp() override {
    learn::SetSystem(nullptr);
    learn::SetProgramInfo(nullptr);
    learn::SetTraceSource(learn::NewPollSource({.lock_dir = dir.Path()}));
    auto o = testutil::TestOptions(dir.Path(), svc->URL(), std::make_shared<testutil::FakeSystem>());
    o.env.clock = &clock;
    app = std::move(*App::New(std::move(o)));
    // Replaces the default window of kListenSeconds.
    parts.listen = 2500ms;
    ASSERT_TRUE(app->RequestCode("a@b.c"));
    auto v = app->Login("a@b.c", acc.CodeFor("a@b.c"));
    ASSERT_TRUE(v && *v);
  }
  // The order matters: learn tasks use the App and the trace source, so they must have ended
  // before the App shuts down and the source is reset.
  void TearDown() override {
    StopLearning(*app);
    app->Shutdown();
    learn::SetTraceSource(nullptr);
  }
  // Drives the job until it is done, has failed or no longer exists. The short real sleep gives
  // the job's thread and the real programs time to run; 20000 rounds of at least 1 ms bound the
  // wait.
  learn::LearnView Follow() {
    learn::LearnView v;
    for (int i = 0; i < 20000; ++i) {
      v = LearnState(*app);
      if (v.State == "done" || v.State == "error" || v.State.empty()) return v;
      // Time moves only while something sleeps on the fake clock. Otherwise the job's deadlines
      // could pass before it had done the work between two sleeps.
      if (clock.Sleepers() > 0) clock.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the job did not end: " << v.State;
    return v;
  }
};

TEST_F(LearnOnLinux, ARealProgramIsLearnedAndAQuietOneIsNot) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  auto ns = Netns::Create(UniqueName("lfl"));
  ASSERT_TRUE(ns) << ns.error().Text();
  // The programs' names and the server's port are this run's: the tables
  // hold every namespace's sockets, another copy of this test's among them.
  const AddrPort server7(IPAddr::V4(203, 0, 113, 7), static_cast<std::uint16_t>(20000 + ::getpid() % 40000));
  // Process id 41234, for example, gives port 20000 + 1234 = 21234 and the name "MyGame41234.exe".
  const std::string game_name = Cat("MyGame", ::getpid(), ".exe"), quiet_name = Cat("QuietGame", ::getpid(), ".exe");
  auto server = velmo::testing::StartUDPSink(**ns, server7);
  ASSERT_TRUE(server) << server.error().Text();
  auto game = velmo::testing::StartNamed(**ns, dir.Path(), game_name, velmo::testing::UDPSenderScript(server7, true));
  ASSERT_TRUE(game) << game.error().Text();
  auto quiet = velmo::testing::StartNamed(**ns, dir.Path(), quiet_name, velmo::testing::kQuietScript);
  ASSERT_TRUE(quiet) << quiet.error().Text();

  ASSERT_TRUE(LearnStart(*app, parts, game_name, "My Game", "app"));
  auto v = Follow();
  ASSERT_EQ(v.State, "done") << v.Error << (*game)->Output();
  ASSERT_FALSE(v.Found.empty());
  EXPECT_EQ(v.Found[0].Addr, server7.ToString());
  EXPECT_EQ(v.Found[0].Proto, "UDP");
  EXPECT_FALSE(v.Found[0].Skip);
  // The path is compared whole and the last match is kept, so this is the body of the latest learn
  // request.
  std::string body;
  for (const auto& r : svc->Requests())
    if (r.path == "/v1/learn") body = r.body;
  EXPECT_THAT(body, HasSubstr(server7.ToString()));
  EXPECT_THAT(body, HasSubstr(Cat(R"("process":")", game_name, "\"")));
  EXPECT_THAT(body, HasSubstr(R"("kind":"app")"));

  // The finished first job is replaced and the new view set to "listen" before LearnStart returns,
  // so Follow cannot mistake the old "done" for this one's.
  ASSERT_TRUE(LearnStart(*app, parts, quiet_name, "Quiet", "game"));
  v = Follow();
  EXPECT_EQ(v.State, "error");
  // The program runs, so the wait succeeds; the empty trace is what fails the job, with a
  // different text from a program that never started.
  EXPECT_EQ(v.Error, learn::learntext::kNoTraffic);
}

}  // namespace
}  // namespace velmo::desktop
