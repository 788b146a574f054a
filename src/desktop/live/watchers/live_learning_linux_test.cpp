// Live learning over this system's own kernel trace: a program standing in
// for the game sends datagrams from an unconnected socket to a server outside
// the tunnel in a namespace of the test's own; within the 3 s trace it is
// held, reported once, and released 90 s after the game stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "desktop/live/watchers/live_learning.h"
#include "base/strings.h"
#include "desktop/core/testutil.h"
#include "learn/bpftrace_linux.h"
#include "learn/system.h"
#include "learn/trace.h"
#include "testing/netns.h"
#include "testing/udpgame.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using velmo::testing::Netns;
using velmo::testing::UniqueName;

TEST(LiveLearnLinux, ASecondSenderIsHeldReportedOnceAndReleased) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs network namespaces";
  testutil::TempDir dir;
  learn::SetSystem(nullptr);
  learn::SetTraceSource(learn::NewBpfSource({.lock_dir = dir.Path()}));
  auto ns = Netns::Create(UniqueName("llv"));
  ASSERT_TRUE(ns) << ns.error().Text();
  // The game's name and its server's port are this run's: the trace sees
  // every namespace, another copy of this test's game among them.
  const IPAddr server9 = IPAddr::V4(203, 0, 113, 9);
  const auto port = static_cast<std::uint16_t>(20000 + ::getpid() % 40000);
  const std::string name = Cat("LiveGame", ::getpid(), ".exe");
  auto server = velmo::testing::StartUDPSink(**ns, AddrPort(server9, port));
  ASSERT_TRUE(server) << server.error().Text();
  auto game = velmo::testing::StartNamed(**ns, dir.Path(), name,
                                         velmo::testing::UDPSenderScript(AddrPort(server9, port), false));
  ASSERT_TRUE(game) << game.error().Text();
  for (int i = 0; i < 300 && learn::pidsNamed(name).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(learn::pidsNamed(name).empty());

  FakeClock clock;
  std::mutex mu;
  LearnState st;
  std::vector<std::vector<IPAddr>> held;
  std::vector<apitypes::LearnRequest> reports;
  LiveLearn ll(LearnHost{
      .mu = &mu,
      .state = &st,
      .clock = &clock,
      .log = {},
      .game = "live-game",
      .procsLocked = [&] { return std::vector<std::string>{name}; },
      .wholeLocked = [] { return false; },
      .running = [](const std::string& n) { return !learn::pidsNamed(n).empty(); },
      .watch = [](const ContextPtr& ctx, const std::string& n, Duration d) { return learn::Watch(ctx, n, d); },
      .tunneled = [](const IPAddr&) { return false; },
      .setHold = [&](const std::vector<IPAddr>& a) -> Result<bool> {
        held.push_back(a);
        return true;
      },
      .learn = [&](const ContextPtr&, const apitypes::LearnRequest& r) -> Result<apitypes::LearnResponse> {
        reports.push_back(r);
        return apitypes::LearnResponse{};
      },
      .event = [](const std::string&, const std::string&, const std::string&) {},
      .follow = {},
  });
  ll.listen(Context::Background());
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), std::vector<IPAddr>{server9}) << (*game)->Output();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].Targets.size(), 1u);
  EXPECT_EQ(reports[0].Targets[0].Addr, AddrPort(server9, port));
  EXPECT_EQ(reports[0].Process, name);

  clock.Advance(20s);
  ll.listen(Context::Background());
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(held.back(), std::vector<IPAddr>{server9});

  game->reset();  // the game ends
  clock.Advance(90s);
  ll.listen(Context::Background());
  EXPECT_EQ(held.back(), std::vector<IPAddr>{server9});  // last seen exactly 90 s ago
  clock.Advance(1s);
  ll.listen(Context::Background());
  EXPECT_TRUE(held.back().empty());
  learn::SetTraceSource(nullptr);
}

}  // namespace
}  // namespace velmo::desktop
