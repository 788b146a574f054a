/*
 * Supplies steady and wall time from the system, or from a pair of values moved by hand. Both
 * kinds of sleep return true once the target time is reached and false when the context ends
 * first. FakeClock keeps its times and sleeper count under mu_, and Advance wakes every sleeper to
 * test its own target again.
 */
#include "base/clock.h"

#include "base/context.h"

namespace velmo {

namespace {

class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(const Context& ctx, MonoTime t) override {
    for (;;) {
      auto now = Now();
      if (now >= t) return true;
      if (ctx.WaitFor(t - now)) return false;
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(WallTime wall_start) : mono_(MonoTime(std::chrono::hours(1))), wall_(wall_start) {}

MonoTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return mono_;
}

WallTime FakeClock::Wall() const {
  std::lock_guard lk(mu_);
  return wall_;
}

bool FakeClock::SleepUntil(const Context& ctx, MonoTime t) {
  // The callback takes mu_ so that its wakeup cannot fall between a sleeper's test and its wait.
  // OnDone may run it at once, so mu_ must not be held here.
  auto id = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool reached;
  {
    std::unique_lock lk(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return mono_ >= t || ctx.Done(); });
    --sleepers_;
    reached = mono_ >= t;
  }
  // Called without mu_: RemoveOnDone can wait for a running callback, which itself needs mu_.
  ctx.RemoveOnDone(id);
  return reached;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

std::int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace velmo
