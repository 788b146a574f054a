#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "probe/errors.h"
#include "probe/fake.h"
#include "probe/run.h"

namespace velmo::probe {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Runs p and keeps every sample by number, failing on a number reported twice.
struct Recorded {
  std::map<std::uint64_t, Sample> by_seq;
  int duplicates = 0;
  Summary summary;
  Result<void> result;
  RecvStats stats;
  Duration took{};
};

Recorded RunIt(Prober& p, RunConfig cfg, const ContextPtr& ctx = Context::Background()) {
  Recorded rec;
  cfg.Stats = &rec.stats;
  auto t0 = Steady::now();
  auto [s, r] = Measure(*ctx, p, [&](const Sample& x) {
    if (!rec.by_seq.emplace(x.Seq, x).second) ++rec.duplicates;
  }, cfg);
  rec.took = Steady::now() - t0;
  rec.summary = s;
  rec.result = r;
  return rec;
}

TEST(Run, EveryRequestReportedOnceAndTheReaderWokenByClose) {
  FakeProber p;
  p.Answer = [](std::uint64_t seq) -> std::optional<Duration> {
    if (seq == 7) return std::nullopt;  // never answered
    return 2ms;
  };
  auto rec = RunIt(p, {.Interval = 10ms, .Count = 25, .Timeout = 700ms});
  ASSERT_TRUE(rec.result) << rec.result.error().Text();
  EXPECT_EQ(p.Sent(), 25);
  EXPECT_EQ(rec.duplicates, 0);
  ASSERT_EQ(rec.by_seq.size(), 25u);
  EXPECT_TRUE(rec.by_seq.at(7).Lost);
  EXPECT_EQ(rec.by_seq.at(7).RTT, Duration::zero());
  EXPECT_EQ(rec.summary.Sent, 25);
  EXPECT_EQ(rec.summary.Received, 24);
  EXPECT_EQ(rec.stats.Replies, 24u);
  EXPECT_GE(rec.by_seq.at(1).RTT, 2ms);
  // 24 intervals, then at most one time-out for number 7; generous bounds
  // for a loaded machine.
  EXPECT_GE(rec.took, 230ms);
  EXPECT_LT(rec.took, 3s);
  EXPECT_GE(p.Closes(), 1);
  // The receiver waits in Recv for number 7 until the run ends; the close
  // must reach it there instead of letting it sit out its receive window.
  EXPECT_TRUE(p.ClosedUnderReader()) << "the receiver was stopped before the prober was closed";
}

TEST(Run, ArrivalStampsMakeTheRoundTrip) {
  struct Case {
    const char* name;
    std::function<MonoTime(MonoTime)> stamp;
    Duration min, max;
  } cases[] = {
      {"stamped 20 ms before it is read", [](MonoTime due) { return due - 20ms; }, 0ms, 25ms},
      {"a stamp in the future is ignored", [](MonoTime due) { return due + 1h; }, 30ms, 1s},
      {"no stamp", nullptr, 30ms, 1s},
  };
  for (const auto& c : cases) {
    FakeProber p;
    p.Answer = [](std::uint64_t) -> std::optional<Duration> { return 30ms; };
    p.Stamp = c.stamp;
    auto rec = RunIt(p, {.Interval = 10ms, .Count = 3, .Timeout = 500ms});
    ASSERT_EQ(rec.by_seq.size(), 3u) << c.name;
    for (const auto& [seq, s] : rec.by_seq) {
      EXPECT_FALSE(s.Lost) << c.name;
      EXPECT_GE(s.RTT, c.min) << c.name;
      EXPECT_LT(s.RTT, c.max) << c.name;
    }
  }
}

TEST(Run, ReplyAfterTheTimeoutIsNeverAnAnsweredValue) {
  struct Case {
    const char* name;
    RunConfig cfg;
    std::uint64_t late_unmatched, late_counted;
  } cases[] = {
      // The next sends expire number 1 before its reply comes: lost, then unmatched.
      {"expired first", {.Interval = 50ms, .Count = 6, .Timeout = 100ms}, 1, 0},
      // No send in between: the reply finds number 1 still pending and is late.
      {"late reply", {.Interval = 400ms, .Count = 2, .Timeout = 100ms}, 0, 1},
  };
  for (const auto& c : cases) {
    FakeProber p;
    p.Answer = [](std::uint64_t seq) -> std::optional<Duration> { return seq == 1 ? 220ms : 1ms; };
    auto rec = RunIt(p, c.cfg);
    ASSERT_TRUE(rec.result) << c.name;
    EXPECT_EQ(rec.duplicates, 0) << c.name;
    ASSERT_TRUE(rec.by_seq.count(1)) << c.name;
    EXPECT_TRUE(rec.by_seq.at(1).Lost) << c.name;
    EXPECT_EQ(rec.summary.Received, c.cfg.Count - 1) << c.name;
    EXPECT_EQ(rec.stats.Unmatched, c.late_unmatched) << c.name;
    EXPECT_EQ(rec.stats.Late, c.late_counted) << c.name;
    if (c.late_counted) {
      EXPECT_GE(rec.by_seq.at(1).RTT, 200ms) << "a late sample keeps its time";
    }
  }
}

TEST(Run, RefusalsAndPassingFailuresDoNotEndTheRun) {
  FakeProber p;
  p.FailRecv(Refuse(Refusal::OtherSession));
  p.FailRecv(Refuse(Refusal::OtherSession));
  p.FailRecv(Error::Wrap("icmp", Refuse(Refusal::UnexpectedType, "icmp destination unreachable code 3")));
  p.FailRecv(Error(Errc::Unavailable, "read udp4: connection refused"));
  p.Inject(999);
  p.SendResult = [](std::uint64_t seq) -> Result<void> {
    if (seq == 3) return Fail(Errc::IO, "write udp4: no buffer space available");
    return Ok();
  };
  auto rec = RunIt(p, {.Interval = 5ms, .Count = 10, .Timeout = 200ms});
  ASSERT_TRUE(rec.result) << rec.result.error().Text();
  EXPECT_EQ(rec.summary.Sent, 10);
  EXPECT_EQ(rec.summary.Received, 9);
  EXPECT_TRUE(rec.by_seq.at(3).Lost) << "a request whose send failed in passing expires as lost";
  EXPECT_EQ(rec.stats.Rejected["probe: reply belongs to another session"], 2u);
  EXPECT_EQ(rec.stats.Rejected["icmp: probe: unexpected packet type: icmp destination unreachable code 3"], 1u);
  EXPECT_EQ(rec.stats.Errors["read udp4: connection refused"], 1u);
  EXPECT_EQ(rec.stats.Unmatched, 1u);
}

TEST(Run, FatalFailuresEndTheRun) {
  {
    FakeProber p;
    p.SendResult = [](std::uint64_t seq) -> Result<void> {
      if (seq == 4) return Fail(Errc::Closed, "use of closed network connection");
      return Ok();
    };
    auto rec = RunIt(p, {.Interval = 30ms, .Count = 50, .Timeout = 200ms});
    ASSERT_FALSE(rec.result);
    EXPECT_TRUE(rec.result.error().Is(Errc::Closed));
    EXPECT_EQ(rec.summary.Sent, 4) << "the failed request is reported lost; nothing after it is sent";
    EXPECT_EQ(rec.summary.Received, 3);
  }
  {
    FakeProber p;
    p.Answer = [](std::uint64_t) -> std::optional<Duration> { return std::nullopt; };
    p.FailRecv(Error(Errc::Invalid, "bad receive"));
    auto rec = RunIt(p, {.Interval = 5ms, .Count = 1000, .Timeout = 200ms});
    ASSERT_FALSE(rec.result);
    EXPECT_EQ(rec.result.error().Text(), "bad receive");
    EXPECT_LT(p.Sent(), 1000);
    EXPECT_EQ(rec.duplicates, 0);
    EXPECT_EQ(static_cast<int>(rec.by_seq.size()), p.Sent()) << "every request sent is still reported";
    EXPECT_FALSE(p.ClosedUnderReader());
  }
}

TEST(Run, ContextAndDurationEndSendingWithoutFailure) {
  {
    FakeProber p;
    p.Answer = [](std::uint64_t) -> std::optional<Duration> { return std::nullopt; };
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread stopper([&, c = cancel] {
      std::this_thread::sleep_for(60ms);
      c();
    });
    auto rec = RunIt(p, {.Interval = 10ms, .Timeout = 10s}, ctx);
    stopper.join();
    EXPECT_TRUE(rec.result) << "the end of the context is no failure";
    EXPECT_LT(rec.took, 2s) << "no wait for replies once the context ended";
    EXPECT_EQ(static_cast<int>(rec.by_seq.size()), p.Sent());
    EXPECT_EQ(rec.summary.Received, 0);
  }
  {
    FakeProber p;
    auto rec = RunIt(p, {.Interval = 10ms, .Duration = 100ms, .Timeout = 100ms});
    EXPECT_TRUE(rec.result);
    EXPECT_GE(p.Sent(), 5);
    EXPECT_LE(p.Sent(), 12);
    EXPECT_EQ(rec.summary.Received, p.Sent());
  }
}

}  // namespace
}  // namespace velmo::probe
