// Cancellation and deadlines for blocking work. A Context is done when it or
// a parent is cancelled or when its deadline passes; Err() then tells which.
// Blocking code waits on it directly (Wait*), or asks to be called back when
// it ends (OnDone), which is how the OS adapters wake a poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmo {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Cancels the context it came with; safe to call many times, from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::weak_ptr<Context> c) : ctx_(std::move(c)) {}
  void operator()() const;

 private:
  std::weak_ptr<Context> ctx_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, MonoTime deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Cancelled ("context canceled") or Timeout ("context deadline exceeded");
  // empty while the context runs.
  Error Err() const;
  std::optional<MonoTime> Deadline() const { return deadline_; }
  // Time left before the deadline (never negative), if there is one.
  std::optional<Duration> Remaining() const;

  // Blocks until the context is done or d passes; true when done.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Calls fn once when the context ends (at once if it already has). The
  // callback runs on the thread that ends the context and must not block.
  // Returns an id for RemoveOnDone, which waits for the callback when it is
  // running on another thread, so that what it touches can be freed after.
  std::uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(std::uint64_t id) const;

  // The end of the context as a Result, for early returns:
  //   if (auto r = ctx.Check(); !r) return Fail(r.error());
  Result<void> Check() const;

 private:
  struct Tag {};

 public:
  explicit Context(Tag) {}

 private:
  void End(Errc why);
  void AddChild(const ContextPtr& c);

  friend class CancelFunc;
  friend class DeadlineTimer;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Errc why_ = Errc::Unknown;
  std::optional<MonoTime> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
  mutable std::uint64_t next_id_ = 1;
  bool running_callbacks_ = false;  // End is calling the OnDone callbacks
  std::thread::id runner_;          // the thread that does so
  std::shared_ptr<Context> parent_;  // keeps the chain alive for Err and deadlines
};

}  // namespace velmo
