// The protocol's timing constants and the per-peer timer bookkeeping. The
// data path only stamps times into atomics; OnTimer reads them and decides,
// so sending and receiving never touch a timer structure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace velmo::wg {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);  // 2^64-2^13-1
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kRekeyJitterMax = 333ms;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kCookieRefreshTime = 120s;
// A peer whose current session, started by us, has lived this long gets a
// fresh handshake when data arrives on it.
inline constexpr Duration kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Sessions are erased after this long without a new handshake.
inline constexpr Duration kZeroKeysAfter = 3 * kRejectAfterTime;
// Initiations from one peer closer together than this are ignored.
inline constexpr Duration kMinInitiationGap = 20ms;

// A monotonic time stamp in an atomic: nanoseconds of the steady clock's
// epoch, 0 for "never".
class AtomicTime {
 public:
  void Store(MonoTime t) { ns_.store(Encode(t), std::memory_order_relaxed); }
  void Clear() { ns_.store(0, std::memory_order_relaxed); }
  // Sets t only when unset; true when it did.
  bool StoreIfUnset(MonoTime t) {
    std::int64_t zero = 0;
    if (ns_.load(std::memory_order_relaxed) != 0) return false;
    return ns_.compare_exchange_strong(zero, Encode(t), std::memory_order_relaxed);
  }
  bool IsSet() const { return ns_.load(std::memory_order_relaxed) != 0; }
  MonoTime Load() const { return MonoTime(Duration(ns_.load(std::memory_order_relaxed))); }

 private:
  static std::int64_t Encode(MonoTime t) {
    std::int64_t v = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
    return v == 0 ? 1 : v;
  }
  std::atomic<std::int64_t> ns_{0};
};

// REKEY_TIMEOUT plus a random jitter of up to 333 ms.
Duration RetransmitDelay();

}  // namespace velmo::wg
