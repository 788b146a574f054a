/*
 * Drives PingMonitor tick by tick on a fake clock and checks what it records, which target it
 * pings and what it logs. Each test scripts the answers by echo number; the monitor's pingers read
 * these scripts, and its samples land in the fake session, which passes them to a real
 * LiveHistory. With a valid target every tick uses up one echo number, starting at 1, so the
 * expectations can name seconds by number. Scripts are changed only between ticks. The last test
 * instead runs the monitor's own loop on a second thread.
 */
#include "desktop/live/watchers/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

AddrPort T(std::string_view s) { return *AddrPort::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// Answers per echo number, decided by the test; late replies queued by it.
struct Script {
  // Held by a pinger while it reads or empties the script. The tests write the members without it,
  // which works because they do so while no tick is running.
  std::mutex mu;
  // By default nothing answers, so a test scripts only the paths that should reply.
  std::function<std::optional<double>(std::uint64_t)> answer = [](std::uint64_t) { return std::nullopt; };
  std::vector<LateReply> late;
};

// Holds no state of its own beyond the reference, so a pinger made anew goes on with the same
// script. The script must outlive each pinger made for it.
class ScriptPinger final : public LivePinger {
 public:
  explicit ScriptPinger(Script& s) : s_(s) {}
  std::optional<double> ping(std::uint64_t seq) override {
    std::lock_guard lk(s_.mu);
    return s_.answer(seq);
  }
  std::vector<LateReply> takeLate() override {
    std::lock_guard lk(s_.mu);
    // Hands the queued replies over once and leaves the queue empty, so the same late reply is not
    // reported again on the next tick.
    return std::exchange(s_.late, {});
  }

 private:
  Script& s_;
};

// Stands in for the live session. Each call of record adds one entry to seqs along with the sample
// it gives to hist, so the length of seqs tells how many seconds were recorded, and gaps in its
// numbers show the skipped ones.
struct FakeSession final : MonitorSession {
  std::mutex mu;
  AddrPort tgt;
  LiveHistory hist;
  std::vector<std::uint64_t> seqs;  // echo numbers recorded
  std::optional<AddrPort> alt;
  bool isWhole = false;
  std::vector<IPAddr> followed;
  int homeChecks = 0, homeAnswers = 0;
  bool silentHome = false;

  AddrPort target() override {
    std::lock_guard lk(mu);
    return tgt;
  }
  void setTarget(AddrPort t) override {
    std::lock_guard lk(mu);
    tgt = t;
  }
  bool homeSilent() override { return silentHome; }
  void record(const LiveSample& s, std::uint64_t seq, const LiveHistory::Late& late, bool homeAnswered) override {
    std::lock_guard lk(mu);
    hist.record(s, seq, late);
    seqs.push_back(seq);
    homeAnswers += homeAnswered ? 1 : 0;
  }
  std::optional<AddrPort> standIn(const IPAddr&) override { return alt; }
  bool whole() override { return isWhole; }
  // Notes the address and then fails on purpose, so that a test can see the failure logged while
  // the switch to the new target still stands.
  Result<void> follow(const IPAddr& a) override {
    followed.push_back(a);
    return Fail(Errc::IO, "no route");
  }
  void checkHome(std::int64_t) override { ++homeChecks; }
};

struct MonitorTest : ::testing::Test {
  FakeClock clock;
  FakeSession session;
  Script tunnel, direct, home;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // Counts the target's pingers only, not the home one. One remake adds two: tunnel and direct.
  int made = 0;
  // Declared last, so it is destroyed first, while the session, clock and scripts it refers to
  // still exist.
  std::unique_ptr<PingMonitor> mon;

  MonitorOptions Options() {
    MonitorOptions o;
    o.clock = &clock;
    o.log = Logger(sink, Level::Info);
    o.src = A("192.168.1.10");
    o.gateway = A("192.168.1.1");
    o.link = "ethernet";
    o.router = true;
    o.livePinger = [this](AddrPort, IPAddr src) -> Result<std::unique_ptr<LivePinger>> {
      ++made;
      // No tunnelSrc is set in these options, so a valid source address can only be the direct
      // pinger's.
      return std::make_unique<ScriptPinger>(src.IsValid() ? direct : tunnel);
    };
    o.homePinger = [this](IPAddr, IPAddr) -> Result<std::unique_ptr<LivePinger>> {
      return std::make_unique<ScriptPinger>(home);
    };
    return o;
  }
  void Make(MonitorOptions o) {
    mon = std::make_unique<PingMonitor>(session, std::move(o));
    mon->begin();
  }
  void SetUp() override {
    session.tgt = T("203.0.113.5:0");
    Make(Options());
  }
  // Counts log lines that contain msg; a line with it twice counts once.
  int Count(std::string_view msg) {
    int n = 0;
    for (const auto& l : sink->Lines())
      if (l.find(msg) != std::string::npos) ++n;
    return n;
  }
  // The clock moves after each tick, so the first tick runs at the clock's starting time.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      mon->tick();
      clock.Advance(1s);
    }
  }
};

// With kQuiet at 10, echoes 1 to 9 are recorded as empty seconds and 10 to 12 are not recorded at
// all, though they still use up their numbers.
TEST_F(MonitorTest, SilentTargetStopsRecordingUntilItAnswers) {
  Ticks(12);
  EXPECT_EQ(session.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Takes the time from the sample itself, so only the three empty answers are compared.
  for (const auto& s : session.hist.all()) EXPECT_EQ(s, (LiveSample{s.t, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(Count("the target answers no ping, nothing to measure"), 1);
  // A late reply to an echo that recorded nothing is dropped; the answer
  // itself starts recording again.
  tunnel.late = {{11, 1400}};
  tunnel.answer = [](std::uint64_t seq) -> std::optional<double> { return seq == 13 ? std::optional(31.5) : std::nullopt; };
  Ticks(2);
  EXPECT_EQ(session.seqs.back(), 14u);
  // Nine seconds before the pause plus echoes 13 and 14. The pause leaves no entries, so echo 13
  // sits at index 9.
  ASSERT_EQ(session.hist.all().size(), 11u);
  EXPECT_EQ(session.hist.all()[9].o, 31.5);
  EXPECT_EQ(session.hist.all()[10].o, std::nullopt);  // recorded: something answered since the change
  EXPECT_EQ(Count("the target answers no ping, nothing to measure"), 1);
}

TEST_F(MonitorTest, DirectOnlyTargetIsReplaced) {
  direct.answer = [](std::uint64_t) { return 5.0; };
  session.alt = T("198.51.100.7:4000");
  session.isWhole = true;
  Ticks(10);
  EXPECT_EQ(session.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(session.hist.all()[0].d, 5.0);
  EXPECT_EQ(session.hist.all()[0].o, std::nullopt);
  EXPECT_EQ(session.tgt, T("198.51.100.7:4000"));
  EXPECT_EQ(session.followed, (std::vector<IPAddr>{A("198.51.100.7")}));
  EXPECT_EQ(Count("the city's target stands in"), 1);
  EXPECT_EQ(Count("live ping: follow the stand-in"), 1);
  // The next tick follows the change: new pingers, a new "live ping" line.
  tunnel.answer = [](std::uint64_t) { return 40.0; };
  Ticks(1);
  EXPECT_EQ(Count("msg=\"live ping\" target=198.51.100.7 udp_port=4000"), 1);
  // Recording starts again at once with the new target; only echo 10 is missing from the numbers.
  EXPECT_EQ(session.seqs.back(), 11u);
}

TEST_F(MonitorTest, DirectOnlyWithoutStandIn) {
  direct.answer = [](std::uint64_t) { return 5.0; };
  Ticks(15);
  EXPECT_EQ(session.seqs.size(), 9u);
  EXPECT_EQ(Count("the target answers only straight, nothing to measure"), 1);
}

TEST_F(MonitorTest, DirectUnderTwoMillisecondsIsDropped) {
  tunnel.answer = [](std::uint64_t) { return 30.0; };
  // One value on each side of kMinDirectMs: 1.999 is dropped, and exactly 2.0 is kept.
  direct.answer = [](std::uint64_t seq) { return seq == 1 ? 1.999 : 2.0; };
  home.answer = [](std::uint64_t) { return 1.0; };
  Ticks(2);
  ASSERT_EQ(session.hist.all().size(), 2u);
  EXPECT_EQ(session.hist.all()[0].d, std::nullopt);
  EXPECT_EQ(session.hist.all()[1].d, 2.0);
  EXPECT_EQ(session.hist.all()[1].h, 1.0);  // the home gateway is not filtered
  EXPECT_EQ(session.homeAnswers, 2);
}

TEST_F(MonitorTest, LateReplyFillsItsSecond) {
  tunnel.answer = [](std::uint64_t seq) -> std::optional<double> { return seq == 7 ? std::nullopt : std::optional(20.0); };
  Ticks(7);
  tunnel.late = {{7, 1400}};
  Ticks(1);
  ASSERT_EQ(session.hist.all().size(), 8u);
  // The eighth tick takes the late reply and puts it into the second of echo 7, at index 6.
  EXPECT_EQ(session.hist.all()[6].o, 1400);
  auto pending = session.hist.takePending();
  // The pending copy keeps that second as it was first recorded, without the late value.
  EXPECT_EQ(pending[6].o, std::nullopt);
}

TEST_F(MonitorTest, UDPPingersAreRemadeEveryTenPings) {
  session.tgt = T("203.0.113.5:7000");
  Ticks(21);
  // At the change (tunnel + direct), before the 11th and the 21st ping.
  EXPECT_EQ(made, 6);
  // Remaking the sockets of an unchanged target logs no new line.
  EXPECT_EQ(Count("msg=\"live ping\""), 1);
  made = 0;
  session.tgt = T("203.0.113.5:0");  // ICMP: kept until the target changes
  Ticks(25);
  EXPECT_EQ(made, 2);
}

TEST_F(MonitorTest, HomeSilentAndChecks) {
  tunnel.answer = [](std::uint64_t) { return 30.0; };
  home.answer = [](std::uint64_t) { return 3.0; };
  Ticks(10);
  // Ten ticks bring one home check.
  EXPECT_EQ(session.homeChecks, 1);
  session.silentHome = true;
  Ticks(1);
  // The script would still answer 3.0, but a session that reports the home as silent leaves the
  // field empty.
  EXPECT_EQ(session.hist.all().back().h, std::nullopt);
  // The first line comes from begin, which SetUp has already run.
  EXPECT_THAT(sink->Lines().at(0), HasSubstr("msg=\"home network\" link=ethernet gateway=192.168.1.1 router=true"));
}

TEST_F(MonitorTest, NoTargetWarnsOncePerRun) {
  session.tgt = AddrPort();
  Ticks(3);
  session.tgt = T("203.0.113.5:0");
  Ticks(1);
  session.tgt = AddrPort();
  Ticks(2);
  // Six ticks ran, but only the one with a valid target used an echo number.
  EXPECT_EQ(mon->seq(), 1u);
  // The target came back in between, and the warning is still not repeated.
  EXPECT_EQ(Count("no ICMP target for the live ping"), 1);

  // The target is still invalid here. Options() logs to the old sink, so the logger is replaced
  // too; the count then covers the second monitor alone.
  auto o = Options();
  o.programs = true;
  sink = std::make_shared<MemorySink>();
  o.log = Logger(sink, Level::Info);
  Make(std::move(o));
  Ticks(2);
  EXPECT_EQ(Count("no ICMP target for the live ping"), 0);
}

// Each round waits until the runner sleeps on the fake clock before advancing it, since an advance
// made too early could pass before the sleep begins. It then waits for the echo number, so the
// tick has begun before the next round.
TEST_F(MonitorTest, RunTicksEverySecondUntilCancelled) {
  tunnel.answer = [](std::uint64_t) { return 30.0; };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  PingMonitor m(session, Options());
  std::thread runner([&, c = ctx] { m.run(*c); });
  for (int i = 0; i < 3; ++i) {
    while (clock.Sleepers() == 0) std::this_thread::yield();
    clock.Advance(1s);
    while (m.seq() < static_cast<std::uint64_t>(i + 1)) std::this_thread::yield();
  }
  cancel();
  runner.join();
  // Three advances give exactly three ticks: run sleeps a second before its first one, and
  // cancelling adds none.
  EXPECT_EQ(m.seq(), 3u);
}

}  // namespace
}  // namespace velmo::desktop
