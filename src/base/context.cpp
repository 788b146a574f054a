/*
 * Ends contexts by cancel, by deadline or through a parent, and wakes whatever waits on them.
 * These ways all lead to End, which takes effect once: it records the reason, wakes the waiters,
 * runs the callbacks and then ends the children with the same reason. Parents, cancel functions
 * and the timer hold a context weakly, so none of them keeps an abandoned one alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace velmo {

// One process-wide thread ends contexts whose deadline has passed, so that
// everything waiting on them (threads, polls) wakes at the deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, because the detached thread may still use the mutex and queue while static
    // objects are destroyed at exit.
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(MonoTime at, std::weak_ptr<Context> c) {
    std::lock_guard lk(mu_);
    // Only a new earliest deadline has to cut the thread's wait short; later ones are found when
    // it next looks at the queue.
    bool first = queue_.empty() || at < queue_.begin()->first;
    queue_.emplace(at, std::move(c));
    if (first) cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto c = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      if (c) {
        // End runs callbacks, and one that creates a context with a deadline comes back to Add,
        // which needs mu_. The reference is dropped before relocking, so a context is not
        // destroyed under the lock either.
        lk.unlock();
        c->End(Errc::Timeout);
        c.reset();
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<MonoTime, std::weak_ptr<Context>> queue_;
};

void CancelFunc::operator()() const {
  if (auto c = ctx_.lock()) c->End(Errc::Cancelled);
}

ContextPtr Context::Background() {
  static ContextPtr bg = std::make_shared<Context>(Tag{});
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto c = std::make_shared<Context>(Tag{});
  c->parent_ = parent;
  if (parent) {
    c->deadline_ = parent->deadline_;
    parent->AddChild(c);
  }
  return {c, CancelFunc(c)};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, MonoTime deadline) {
  // The parent ends no later than this child would, and its end passes down, so no timer entry is
  // needed: under a parent due in 2 s, a request for 5 s keeps the 2 s.
  if (parent && parent->deadline_ && *parent->deadline_ <= deadline) return WithCancel(parent);
  auto [c, cancel] = WithCancel(parent);
  c->deadline_ = deadline;
  if (std::chrono::steady_clock::now() >= deadline) c->End(Errc::Timeout);
  else DeadlineTimer::Get().Add(deadline, c);
  return {c, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Context::~Context() = default;

void Context::AddChild(const ContextPtr& c) {
  Errc why;
  {
    std::lock_guard lk(mu_);
    if (!done_.load()) {
      // Drop children that are gone so long-lived parents do not grow.
      if (children_.size() >= 32 && children_.size() % 32 == 0) std::erase_if(children_, [](auto& w) { return w.expired(); });
      children_.push_back(c);
      return;
    }
    why = why_;
  }
  // The parent's End has already taken its list of children, so one added now would be missed; it
  // is ended here, outside the parent's lock.
  c->End(why);
}

void Context::End(Errc why) {
  std::vector<std::weak_ptr<Context>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lk(mu_);
    if (done_.load()) return;
    why_ = why;
    done_.store(true, std::memory_order_release);
    // Taken out under the lock and run after it, since a callback may call Err or OnDone on this
    // context, which lock mu_ again.
    children.swap(children_);
    callbacks.swap(callbacks_);
    running_callbacks_ = true;
    runner_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lk(mu_);
    running_callbacks_ = false;
  }
  cv_.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) c->End(why);
}

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lk(mu_);
  if (why_ == Errc::Timeout) return Error(Errc::Timeout, "context deadline exceeded");
  return Error(Errc::Cancelled, "context canceled");
}

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - std::chrono::steady_clock::now();
  return left < Duration::zero() ? Duration::zero() : std::chrono::duration_cast<Duration>(left);
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return done_.load(); });
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_.load(); });
}

std::uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(mu_);
    if (!done_.load()) {
      auto id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already ended, so fn runs now on the caller's thread; the caller must not hold a lock that fn
  // takes.
  fn();
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) const {
  std::unique_lock lk(mu_);
  callbacks_.erase(id);
  // Erasing cannot stop a callback that End has already taken. Other threads therefore wait for
  // the whole batch, after which what fn captured may be destroyed; a callback that removes itself
  // must not wait, as it would wait for its own end.
  if (running_callbacks_ && runner_ != std::this_thread::get_id())
    cv_.wait(lk, [&] { return !running_callbacks_; });
}

Result<void> Context::Check() const {
  if (Done()) return std::unexpected(Err());
  return {};
}

}  // namespace velmo
