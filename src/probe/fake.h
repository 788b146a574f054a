// In-memory stand-ins for Conn and Prober, for tests of the probers and of
// the paced run without sockets.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "probe/prober.h"

namespace velmo::probe {

// A connection whose reads return queued datagrams and whose writes are kept.
class FakeConn final : public Conn {
 public:
  Result<void> Write(std::span<const std::uint8_t> d) override {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(Errc::Closed, "use of closed network connection");
    written.emplace_back(d.begin(), d.end());
    return Ok();
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buf, MonoTime deadline, MonoTime* = nullptr) override {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return Fail(Errc::Closed, "use of closed network connection");
    if (queue_.empty()) return Fail(Errc::Timeout, "i/o timeout");
    auto d = std::move(queue_.front());
    queue_.pop_front();
    std::size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    return n;
  }
  void Close() override {
    std::lock_guard lk(mu_);
    ++closes;
    closed_ = true;
    cv_.notify_all();
  }
  AddrPort LocalAddr() const override { return {}; }
  AddrPort RemoteAddr() const override { return {}; }
  std::string Network() const override { return "fake"; }

  void Push(std::vector<std::uint8_t> d) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(d));
    cv_.notify_all();
  }

  std::vector<std::vector<std::uint8_t>> written;
  int closes = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool closed_ = false;
};

// A prober that answers each request after the delay that Answer gives for
// its number (no answer when it gives nothing). Recv may also be told to fail
// first with queued errors; Send fails when SendResult says so. It notes
// whether Close ever came while a Recv was still running.
class FakeProber final : public Prober {
 public:
  using Clock = std::chrono::steady_clock;

  std::function<std::optional<Duration>(std::uint64_t)> Answer = [](std::uint64_t) { return Duration::zero(); };
  std::function<Result<void>(std::uint64_t)> SendResult;
  // The arrival stamp of a reply due at the given time; none when unset.
  std::function<MonoTime(MonoTime due)> Stamp;

  Result<void> Send(std::uint64_t seq, WallTime) override {
    if (SendResult)
      if (auto r = SendResult(seq); !r) return r;
    std::lock_guard lk(mu_);
    ++sent_;
    if (auto d = Answer(seq)) due_.emplace(Clock::now() + *d, seq);
    cv_.notify_all();
    return Ok();
  }
  Result<Reply> Recv(MonoTime deadline) override {
    std::unique_lock lk(mu_);
    ++inside_;
    struct Out {
      FakeProber* p;
      ~Out() { --p->inside_; }
    } out{this};
    for (;;) {
      if (closed_) return Fail(Errc::Closed, "use of closed network connection");
      if (!errors_.empty()) {
        Error e = errors_.front();
        errors_.pop_front();
        return Fail(e);
      }
      auto now = Clock::now();
      if (!due_.empty() && due_.begin()->first <= now) {
        Reply r;
        r.Seq = due_.begin()->second;
        if (Stamp) r.ReceivedAt = Stamp(due_.begin()->first);
        due_.erase(due_.begin());
        return r;
      }
      if (now >= deadline) return Fail(Errc::Timeout, "i/o timeout");
      auto wake = due_.empty() ? deadline : std::min(deadline, due_.begin()->first);
      cv_.wait_until(lk, wake);
    }
  }
  void Close() override {
    std::lock_guard lk(mu_);
    if (inside_ > 0) closed_under_reader_ = true;
    ++closes_;
    closed_ = true;
    cv_.notify_all();
  }

  // Errors for the next Recv calls, in order.
  void FailRecv(Error e) {
    std::lock_guard lk(mu_);
    errors_.push_back(std::move(e));
    cv_.notify_all();
  }
  // A reply with this number right away, whether it is pending or not.
  void Inject(std::uint64_t seq) {
    std::lock_guard lk(mu_);
    due_.emplace(Clock::now(), seq);
    cv_.notify_all();
  }

  int Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  int Closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  bool ClosedUnderReader() const {
    std::lock_guard lk(mu_);
    return closed_under_reader_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<MonoTime, std::uint64_t> due_;
  std::deque<Error> errors_;
  int sent_ = 0, closes_ = 0, inside_ = 0;
  bool closed_ = false, closed_under_reader_ = false;
};

}  // namespace velmo::probe
