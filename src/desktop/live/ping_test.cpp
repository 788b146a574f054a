/*
 * Tests the pinger, the sample history and the choice of targets without sockets or real waiting.
 * ClockProber queues a reply for each echo and moves the fake clock itself while Pinger waits, so
 * the round trips come out exact. The fixture keeps the delays, errors and send failure, which a
 * test can change between pings. The history and target tests use plain values.
 */
#include "desktop/live/ping.h"

#include <gtest/gtest.h>

#include "probe/errors.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

// An echo peer on a fake clock: each echo is answered after the delay that
// `delay` gives for its number (never when it gives nothing). Recv moves the
// clock to the next reply or to the deadline.
class ClockProber final : public probe::Prober {
 public:
  // Holds references to the fixture's fields, so changes made there after construction take effect
  // at the next call.
  ClockProber(FakeClock& c, std::map<std::uint64_t, Duration>& delays, std::deque<Error>& errors, bool& sendFails)
      : clock_(c), delays_(delays), errors_(errors), sendFails_(sendFails) {}
  void Close() override { closed_ = true; }
  Result<probe::Reply> Recv(MonoTime deadline) override {
    if (closed_) return Fail(Errc::Closed, "closed");
    // Queued errors come out before any reply, one for each Recv, and leave the clock where it is.
    if (!errors_.empty()) {
      Error e = errors_.front();
      errors_.pop_front();
      return Fail(e);
    }
    // A reply due after the deadline stays queued, so a later ping can receive it as a late one.
    if (due_.empty() || due_.begin()->first > deadline) {
      if (deadline > clock_.Now()) clock_.Advance(deadline - clock_.Now());
      return Fail(Errc::Timeout, "i/o timeout");
    }
    auto [at, seq] = *due_.begin();
    due_.erase(due_.begin());
    // A reply that fell due between two pings is handed over now; the clock never goes back.
    if (at > clock_.Now()) clock_.Advance(at - clock_.Now());
    // ReceivedAt is left unset, which makes Pinger take the time from the clock.
    probe::Reply r;
    r.Seq = seq;
    return r;
  }
  Result<void> Send(std::uint64_t seq, WallTime) override {
    if (sendFails_) return Fail(Errc::IO, "network unreachable");
    // An echo with no delay given is sent successfully but gets no answer.
    if (auto it = delays_.find(seq); it != delays_.end()) due_.emplace(clock_.Now() + it->second, seq);
    return Ok();
  }
  // A reply to an echo that was never sent.
  void Stray(std::uint64_t seq, Duration after) { due_.emplace(clock_.Now() + after, seq); }

 private:
  FakeClock& clock_;
  std::map<std::uint64_t, Duration>& delays_;
  std::deque<Error>& errors_;
  bool& sendFails_;
  // Ordered by due time, so begin() is the next reply; two may fall due at the same moment.
  std::multimap<MonoTime, std::uint64_t> due_;
  bool closed_ = false;
};

struct PingerTest : ::testing::Test {
  FakeClock clock;
  std::map<std::uint64_t, Duration> delays;
  std::deque<Error> errors;
  bool sendFails = false;
  // Points into the prober that pinger owns, so it is valid only until SetUp replaces the pinger.
  ClockProber* prober = nullptr;
  std::unique_ptr<Pinger> pinger;

  void SetUp() override {
    auto p = std::make_unique<ClockProber>(clock, delays, errors, sendFails);
    prober = p.get();
    pinger = std::make_unique<Pinger>(std::move(p), clock);
  }
  // Moves the clock to `since` after t0.
  void At(MonoTime t0, Duration since) { clock.Advance(t0 + since - clock.Now()); }
};

TEST_F(PingerTest, AnswerInTimeAndNone) {
  delays[1] = 12345us + 678ns;  // whole microseconds count
  EXPECT_EQ(pinger->ping(1), 12.345);
  const MonoTime t0 = clock.Now();
  EXPECT_EQ(pinger->ping(2), std::nullopt);
  EXPECT_EQ(clock.Now() - t0, 900ms);
  delays[3] = 950ms;  // after the deadline: too late
  EXPECT_EQ(pinger->ping(3), std::nullopt);
  // Echo 3's reply is still queued in the prober. No later ping has read it, so nothing is late
  // yet.
  EXPECT_TRUE(pinger->takeLate().empty());
}

TEST_F(PingerTest, LateReplyDuringTheNextWait) {
  const MonoTime t0 = clock.Now();
  delays[7] = 1400ms;
  delays[8] = 500ms;
  EXPECT_EQ(pinger->ping(7), std::nullopt);
  // Echo 8 leaves at 1000 ms and is due at 1500. Echo 7's reply arrives first, at 1400, and is
  // timed from its own sending at 0.
  At(t0, 1000ms);
  EXPECT_EQ(pinger->ping(8), 500);
  EXPECT_EQ(pinger->takeLate(), (std::vector<LateReply>{{7, 1400}}));
  EXPECT_TRUE(pinger->takeLate().empty());
}

TEST_F(PingerTest, EchoesOlderThanThreeSecondsAreForgotten) {
  for (Duration start : {3000ms, 3001ms}) {
    // Starts each round with a fresh prober and pinger; the clock runs on, so t0 is read again.
    SetUp();
    const MonoTime t0 = clock.Now();
    // Echo 1's reply comes at 3500 ms, within echo 2's wait in both rounds. Only the age of echo 1
    // when ping 2 starts, 3000 or 3001 ms, decides whether it counts.
    delays = {{1, 3500ms}, {2, 800ms}};
    EXPECT_EQ(pinger->ping(1), std::nullopt);
    At(t0, start);
    EXPECT_TRUE(pinger->ping(2));
    auto late = pinger->takeLate();
    if (start == 3000ms) {
      EXPECT_EQ(late, (std::vector<LateReply>{{1, 3500}}));  // exactly 3 s is kept
    } else {
      EXPECT_TRUE(late.empty());
    }
  }
}

TEST_F(PingerTest, ErrorsAndStrays) {
  // A refused datagram and a reply to an unknown echo are skipped.
  delays[1] = 20ms;
  errors.push_back(probe::Refuse(probe::Refusal::BadMagic));
  // Arrives before the real answer at 20 ms, so the wait has to go on past it.
  prober->Stray(99, 5ms);
  EXPECT_EQ(pinger->ping(1), 20);
  EXPECT_TRUE(pinger->takeLate().empty());
  // A failing socket ends the wait.
  delays[2] = 5ms;
  // Ping 2 returns at once, but its echo stays noted and its reply stays queued for the next wait.
  errors.push_back(Error(Errc::IO, "connection refused"));
  EXPECT_EQ(pinger->ping(2), std::nullopt);
  // A failed send is not remembered: its reply is no late one.
  sendFails = true;
  EXPECT_EQ(pinger->ping(3), std::nullopt);
  sendFails = false;
  // Replies 3, 2 and 4 now fall due after 1, 5 and 10 ms. The first is dropped as unknown, the
  // second is late and the third is the answer.
  prober->Stray(3, 1ms);
  delays[4] = 10ms;
  EXPECT_EQ(pinger->ping(4), 10);
  auto late = pinger->takeLate();  // echo 2's reply came during echo 4's wait
  EXPECT_EQ(late.size(), 1u);
  EXPECT_EQ(late.at(0).seq, 2u);
  // No pinger: no answer, nothing late.
  EXPECT_EQ(pingWith(nullptr, 5), std::nullopt);
  EXPECT_TRUE(lateOf(nullptr).empty());
}

TEST(LiveHistory, LateRepliesFillOnlyTheFullHistory) {
  LiveHistory h;
  h.record({1000, std::nullopt, 30.0, std::nullopt}, 7, {});
  auto first = h.takePending();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].o, std::nullopt);
  LiveHistory::Late late;
  late.o = {{7, 1400}};
  // Echo 3 would lie 5 samples before echo 8, but the history starts only one before it.
  late.h = {{3, 9}};  // before the history begins: dropped
  h.record({2000, 20.0, std::nullopt, std::nullopt}, 8, late);
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].o, 1400);
  EXPECT_EQ(h.all()[0].h, std::nullopt);
  // The page gets only the new sample; echo 7's late 1400 is not sent to it again.
  auto second = h.takePending();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].t, 2000);

  // The limit itself is excluded: with 5 as the last unrecorded tick, only echo 6 remains.
  EXPECT_EQ(lateAfter({{4, 1}, {5, 2}, {6, 3}}, 5), (std::vector<LateReply>{{6, 3}}));
}

TEST(LiveHistory, PendingKeepsTheLast600) {
  LiveHistory h;
  for (int i = 1; i <= 700; ++i) h.record({i, 1.0, std::nullopt, std::nullopt}, static_cast<std::uint64_t>(i), {});
  EXPECT_EQ(h.pendingSize(), 600u);
  EXPECT_EQ(h.all().size(), 700u);
  auto p = h.takePending();
  // 700 records less the 600 kept drop the first 100, so the list starts at 101.
  EXPECT_EQ(p.front().t, 101);
  EXPECT_EQ(p.back().t, 700);
  EXPECT_EQ(h.pendingSize(), 0u);
}

TEST(LiveTarget, Table) {
  rules::Game g;
  rules::Region eu;
  eu.ID = "eu";
  eu.CIDRs = {*Prefix::Parse("198.51.100.0/24")};
  // The icmp target that doesn't parse is skipped, and the valid one wins although a beacon stands
  // before it.
  eu.Probes = {{"not-an-ip", "icmp"}, {"198.51.100.9:7", "udp-echo"}, {"198.51.100.1", "icmp"}};
  rules::Region us;
  us.ID = "us";
  // The /16 also covers all of eu's /24, so an address there shows that the order of regions
  // decides.
  us.CIDRs = {*Prefix::Parse("203.0.113.0/24"), *Prefix::Parse("198.51.0.0/16")};
  // The first three each fail one beacon rule: port 0, an IPv6 address, and IPv4 in IPv6 form.
  us.Probes = {{"203.0.113.5:0", "udp-echo"},
               {"[2001:db8::1]:7", "udp-echo"},
               {"[::ffff:203.0.113.6]:7", "udp-echo"},
               {"203.0.113.7:4000", "udp-echo"}};
  rules::Region none;
  none.ID = "none";
  g.Regions = {eu, us, none};

  EXPECT_EQ(mainTarget(g, "eu"), *IPAddr::Parse("198.51.100.1"));
  EXPECT_EQ(liveTarget(g, "eu"), AddrPort(*IPAddr::Parse("198.51.100.1"), 0));
  EXPECT_EQ(mainTarget(g, "us"), std::nullopt);
  EXPECT_EQ(beaconOf(g, "us"), *AddrPort::Parse("203.0.113.7:4000"));
  EXPECT_EQ(liveTarget(g, "us"), *AddrPort::Parse("203.0.113.7:4000"));
  EXPECT_EQ(liveTarget(g, "none"), std::nullopt);
  EXPECT_EQ(liveTarget(g, "mars"), std::nullopt);

  EXPECT_EQ(regionOf(g, *IPAddr::Parse("198.51.100.20")), "eu");  // first in the rules' order
  EXPECT_EQ(regionOf(g, *IPAddr::Parse("198.51.7.1")), "us");
  EXPECT_EQ(regionOf(g, *IPAddr::Parse("192.0.2.1")), std::nullopt);

  EXPECT_EQ(standIn(g, *IPAddr::Parse("198.51.100.20")), AddrPort(*IPAddr::Parse("198.51.100.1"), 0));
  EXPECT_EQ(standIn(g, *IPAddr::Parse("198.51.100.1")), std::nullopt);  // itself
  EXPECT_EQ(standIn(g, *IPAddr::Parse("203.0.113.50")), *AddrPort::Parse("203.0.113.7:4000"));
  EXPECT_EQ(standIn(g, *IPAddr::Parse("192.0.2.1")), std::nullopt);
}

}  // namespace
}  // namespace velmo::desktop
