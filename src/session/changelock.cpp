/*
 * Records ownership in held_ and uses mu_ just to guard that flag, so waiters can sleep or give up
 * meanwhile.
 */
#include "session/changelock.h"

namespace velmo::session {

Result<void> ChangeLock::Lock(const Context& ctx, const char* what) {
  bool taken = WaitWithin(ctx, mu_, cv_, [this] {
    if (held_) return false;
    held_ = true;
    return true;
  });
  if (!taken) return Fail(Error::Wrap(what, ctx.Err()));
  return Ok();
}

void ChangeLock::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_; });
  held_ = true;
}

void ChangeLock::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // One wake-up could go to a waiter whose context has ended.
  cv_.notify_all();
}

}  // namespace velmo::session
