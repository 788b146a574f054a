// The session's reconfiguration lock, a mutex whose wait also ends when the
// waiter's context does, so that a refresh, a failover or Close behind a
// long holder keeps its own deadline; and that wait for any condition.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace velmo::session {

// Calls step under mu each time cv is notified, until it gives true or ctx
// ends; true when step did. The context's end notifies cv under mu.
template <class Step>
bool WaitWithin(const Context& ctx, std::mutex& mu, std::condition_variable& cv, Step step) {
  // Registered before mu is taken (an ended context calls back at once) and
  // removed after it is let go (RemoveOnDone waits for a running callback).
  auto id = ctx.OnDone([&mu, &cv] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  bool done = false;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return (done = step()) || ctx.Done(); });
  }
  ctx.RemoveOnDone(id);
  return done;
}

class ChangeLock {
 public:
  // Takes the lock, or gives the context's end (wrapped with what) once
  // ctx is done first.
  Result<void> Lock(const Context& ctx, const char* what);
  // BasicLockable, for holders that have no context (their wait is bounded
  // by the holders they wait behind).
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Holds a ChangeLock taken with Lock until it goes.
class ChangeHold {
 public:
  ChangeHold() = default;
  explicit ChangeHold(ChangeLock& l) : lock_(&l) {}
  ChangeHold(const ChangeHold&) = delete;
  ChangeHold& operator=(const ChangeHold&) = delete;
  ChangeHold(ChangeHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ~ChangeHold() {
    if (lock_) lock_->unlock();
  }

 private:
  ChangeLock* lock_ = nullptr;
};

}  // namespace velmo::session
