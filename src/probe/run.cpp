#include "probe/run.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "probe/errors.h"

namespace velmo::probe {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kRecvWindow = 100ms;
constexpr auto kErrorPause = 1ms;

// What the sending loop sleeps on. Shared with the context's callback, which
// may still run after the run has gone.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  void Notify() {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
};

class Runner {
 public:
  Runner(const Context& ctx, Prober& p, const SampleFunc& cb, const RunConfig& cfg)
      : ctx_(ctx), p_(p), cb_(cb), cfg_(cfg), stats_(cfg.Stats ? *cfg.Stats : own_) {}

  Result<void> Go();

 private:
  struct Pending {
    MonoTime mono;
    WallTime wall;
  };

  void Receive();
  void Report(std::uint64_t seq, const Pending& pe, Duration rtt, bool lost);  // under mu_
  void Expire(MonoTime now);                                                   // under mu_
  void SetFatal(const Error& e);
  Duration NextGap();

  const Context& ctx_;
  Prober& p_;
  const SampleFunc& cb_;
  RunConfig cfg_;
  RecvStats own_;
  RecvStats& stats_;

  std::mutex mu_;  // pending_, stats_, fatal_ and every callback
  std::map<std::uint64_t, Pending> pending_;
  std::optional<Error> fatal_;

  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::atomic<bool> stop_{false};
  std::atomic<bool> has_fatal_{false};
  std::atomic<std::size_t> outstanding_{0};
  std::mt19937_64 rng_{std::random_device{}()};
};

void Runner::Report(std::uint64_t seq, const Pending& pe, Duration rtt, bool lost) {
  if (cb_) cb_(Sample{seq, pe.wall, rtt, lost});
}

void Runner::Expire(MonoTime now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.mono > cfg_.Timeout) {
      Report(it->first, it->second, Duration::zero(), true);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  outstanding_.store(pending_.size());
}

void Runner::SetFatal(const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (!fatal_) fatal_ = e;
  }
  has_fatal_.store(true);
  wake_->Notify();
}

Duration Runner::NextGap() {
  Duration gap = cfg_.Interval;
  if (cfg_.Jitter > Duration::zero()) {
    std::uniform_int_distribution<std::int64_t> d(0, cfg_.Jitter.count() - 1);
    gap += Duration(d(rng_));
  }
  return gap;
}

void Runner::Receive() {
  while (!stop_.load()) {
    auto r = p_.Recv(Steady::now() + kRecvWindow);
    // The arrival as the system stamped it leaves this thread's wake-up
    // delay out of the round trip; without a stamp, the time now.
    MonoTime at = Steady::now();
    if (r && r->ReceivedAt != MonoTime{} && r->ReceivedAt <= at) at = r->ReceivedAt;
    if (r) {
      bool empty = false;
      {
        std::lock_guard lk(mu_);
        auto it = pending_.find(r->Seq);
        if (it == pending_.end()) {
          ++stats_.Unmatched;
        } else {
          Pending pe = it->second;
          pending_.erase(it);
          Duration rtt = std::max(at - pe.mono, Duration::zero());
          bool late = rtt > cfg_.Timeout;
          ++stats_.Replies;
          if (late) ++stats_.Late;
          Report(r->Seq, pe, rtt, late);
          outstanding_.store(pending_.size());
          empty = pending_.empty();
        }
      }
      if (empty) wake_->Notify();
      continue;
    }
    const Error& e = r.error();
    if (e.Is(Errc::Closed)) return;
    if (e.Code() == Errc::Timeout) {
      std::lock_guard lk(mu_);
      ++stats_.Timeouts;
      continue;
    }
    if (RefusalOf(e)) {
      std::lock_guard lk(mu_);
      ++stats_.Rejected[e.Text()];
      continue;
    }
    if (IsPassing(e)) {
      {
        std::lock_guard lk(mu_);
        ++stats_.Errors[e.Text()];
      }
      std::this_thread::sleep_for(kErrorPause);
      continue;
    }
    SetFatal(e);
    return;
  }
}

Result<void> Runner::Go() {
  if (cfg_.Interval <= Duration::zero()) cfg_.Interval = 20ms;
  if (cfg_.Timeout <= Duration::zero()) cfg_.Timeout = 1s;

  std::weak_ptr<Wake> weak = wake_;
  auto done_id = ctx_.OnDone([weak] {
    if (auto w = weak.lock()) w->Notify();
  });
  std::thread receiver;
  try {
    receiver = std::thread([this] { Receive(); });
  } catch (const std::system_error& e) {
    ctx_.RemoveOnDone(done_id);
    p_.Close();
    return Fail(Errc::Exhausted, Cat("probe: start the receiver: ", e.what()));
  }

  const MonoTime start = Steady::now();
  std::optional<MonoTime> until;
  if (cfg_.Duration > Duration::zero()) until = start + cfg_.Duration;
  MonoTime next = start + NextGap();
  std::optional<Error> send_fail;

  for (std::uint64_t seq = 1; !ctx_.Done(); ++seq) {
    WallTime wall;
    {
      std::lock_guard lk(mu_);
      Expire(Steady::now());
      // The send time is taken as late as can be, right before the send.
      MonoTime now = Steady::now();
      wall = std::chrono::system_clock::now();
      pending_[seq] = Pending{now, wall};
      outstanding_.store(pending_.size());
    }
    if (auto r = p_.Send(seq, wall); !r && !IsPassing(r.error())) {
      send_fail = r.error();
      break;
    }
    if (cfg_.Count > 0 && seq >= static_cast<std::uint64_t>(cfg_.Count)) break;

    bool end = false;
    std::unique_lock lk(wake_->mu);
    for (;;) {
      if (has_fatal_.load() || ctx_.Done()) {
        end = true;
        break;
      }
      MonoTime t = Steady::now();
      if (until && t >= *until) {
        end = true;
        break;
      }
      if (t >= next) {
        next += NextGap();
        if (next < t) next = t + NextGap();
        break;
      }
      wake_->cv.wait_until(lk, until ? std::min(next, *until) : next);
    }
    if (end) break;
  }

  // Outstanding replies get up to one time-out, unless the run is over.
  if (!send_fail && !has_fatal_.load()) {
    MonoTime limit = Steady::now() + cfg_.Timeout;
    std::unique_lock lk(wake_->mu);
    wake_->cv.wait_until(lk, limit, [&] { return outstanding_.load() == 0 || has_fatal_.load() || ctx_.Done(); });
  }

  // Closing the prober wakes the receiver inside Recv at once (rather than
  // at the end of its receive window), so the run ends when it is over.
  stop_.store(true);
  p_.Close();
  receiver.join();
  ctx_.RemoveOnDone(done_id);

  std::lock_guard lk(mu_);
  for (const auto& [seq, pe] : pending_) Report(seq, pe, Duration::zero(), true);
  pending_.clear();
  if (send_fail) return Fail(*send_fail);
  if (fatal_) return Fail(*fatal_);
  return Ok();
}

}  // namespace

Result<void> Run(const Context& ctx, Prober& p, const SampleFunc& on_sample, RunConfig cfg) {
  Runner r(ctx, p, on_sample, cfg);
  return r.Go();
}

std::pair<Summary, Result<void>> Measure(const Context& ctx, Prober& p, const SampleFunc& on_sample, const RunConfig& cfg) {
  Collector c;
  SampleFunc add = [&](const Sample& s) {
    c.Add(s);
    if (on_sample) on_sample(s);
  };
  auto r = Run(ctx, p, add, cfg);
  return {c.Summary(), std::move(r)};
}

}  // namespace velmo::probe
