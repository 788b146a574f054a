// Time sources. Code that schedules takes a Clock so tests can drive time by
// hand with FakeClock; the process clock is SystemClock().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velmo {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime Wall() const = 0;
  // Sleeps until t or until ctx is done; true when t was reached.
  virtual bool SleepUntil(const Context& ctx, MonoTime t) = 0;
  bool Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }
};

// The real clocks of the process.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake when Advance reaches their
// time or their context ends.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  MonoTime Now() const override;
  WallTime Wall() const override;
  bool SleepUntil(const Context& ctx, MonoTime t) override;
  void Advance(Duration d);
  // Number of callers blocked in SleepUntil right now.
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  MonoTime mono_;
  WallTime wall_;
  int sleepers_ = 0;
};

// Unix milliseconds of a wall time.
std::int64_t UnixMillis(WallTime t);

}  // namespace velmo
