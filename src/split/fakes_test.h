// Doubles on both sides of the split device: owners and picked programs from
// tables, a dialer whose echo the test steers, and a direct path that keeps
// what it is given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "split/device.h"
#include "split/testpackets.h"
#include "wg/tun/mem.h"

namespace velmo::split::fakes {

using namespace std::chrono_literals;

// Polls cond for up to 5 s.
template <class Cond>
bool Eventually(Cond&& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // The condition may come true during the last sleep, so it is checked once more.
  return cond();
}

// Lookups match the exact protocol, l and r, with no wildcard; a triple never set gives 0, an
// unknown owner.
class FakeOwners final : public Owners {
 public:
  void Set(std::uint8_t proto, AddrPort l, AddrPort r, std::uint32_t pid) {
    std::lock_guard lock(mu_);
    owners_[{proto, l, r}] = pid;
  }
  std::uint32_t Owner(std::uint8_t proto, const AddrPort& l, const AddrPort& r) override {
    std::lock_guard lock(mu_);
    auto it = owners_.find({proto, l, r});
    return it == owners_.end() ? 0 : it->second;
  }
  void Refresh(bool tcp, bool udp) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a test sees a held refresh as begun. The wait gives up mu_, so
    // Set, Owner and Hold(false) get through meanwhile.
    ++refreshes_;
    last_ = {tcp, udp};
    cv_.wait(lock, [&] { return !hold_; });
  }
  // While held, Refresh blocks: flows stay pending.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  int Refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  std::pair<bool, bool> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::tuple<std::uint8_t, AddrPort, AddrPort>, std::uint32_t> owners_;
  int refreshes_ = 0;
  std::pair<bool, bool> last_;
  bool hold_ = false;
};

// Only Echo can be steered; TCP and UDP dials fail as if there were no adapter.
class FakeDialer final : public Dialer {
 public:
  Result<Socket> DialTCP(const Context&, const AddrPort&) override { return Fail(Errc::Unavailable, kNoAdapter); }
  Result<Socket> DialUDP(const Context&, const AddrPort&) override { return Fail(Errc::Unavailable, kNoAdapter); }
  Result<std::vector<std::uint8_t>> Echo(const Context& ctx, const IPAddr& dst, std::uint8_t ttl,
                                         std::span<const std::uint8_t> payload) override {
    std::unique_lock lock(mu_);
    // Recorded before the outcome is chosen, so Calls also shows an echo that is still blocked or
    // that fails.
    calls_.push_back({dst, ttl, std::vector<std::uint8_t>(payload.begin(), payload.end())});
    cv_.notify_all();
    if (block_) {
      // Waiting with mu_ held would stall Calls and other echoes until the context ends. Blocking
      // goes before failing: after both BlockAll and FailAll the result is the context's error.
      lock.unlock();
      ctx.Wait();
      return Fail(ctx.Err());
    }
    if (fail_) return Fail(Errc::Timeout, "request timed out");
    // The same answer serves later calls until Answer replaces it; before the first Answer it is
    // empty.
    return answer_;
  }
  struct Call {
    IPAddr dst;
    std::uint8_t ttl;
    std::vector<std::uint8_t> payload;
  };
  void Answer(std::vector<std::uint8_t> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void FailAll() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  void BlockAll() {
    std::lock_guard lock(mu_);
    block_ = true;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<std::uint8_t> answer_;
  bool fail_ = false, block_ = false;
};

// Keeps every packet it is given; Out is the device's write.
class FakeDirect final : public Direct {
 public:
  // Held by shared_ptr, so a test that keeps its own can read the packets after the FakeDirect is
  // gone. Claims reads claimed without taking mu, hence the atomic.
  struct Shared {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<bool> got_partial;  // beside got: whether its checksum was left partial
    std::function<void(std::span<const std::uint8_t>)> out, outPartial;
    bool closed = false;
    std::atomic<std::uint32_t> claimed{0};  // an address the path claims; 0: none
  };
  explicit FakeDirect(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void Inject(std::span<std::uint8_t> p, bool partial) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    // Both vectors grow under one lock, so an index means the same packet in each. The bytes are
    // copied, so later changes to the caller's buffer do not show.
    s_->got.emplace_back(p.begin(), p.end());
    s_->got_partial.push_back(partial);
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  bool Claims(std::uint32_t dst) const override { return dst != 0 && dst == s_->claimed.load(); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace velmo::split::fakes
