/*
 * Folds the arrivals of each packet key into one flag byte and queues the key by first arrival;
 * Settle walks that queue from head_, turns each byte into counts and erases the key.
 */
#include "antiloss/arrivals.h"

namespace velmo::antiloss {

void Arrivals::Observe(const PacketKey& key, Mark mark, bool relayed, MonoTime now) {
  auto [flags, fresh] = flags_.Insert(key);
  bool copy = mark == Mark::Set || (mark == Mark::None && !fresh);
  std::uint8_t f = copy ? kCopy : kOriginal;
  f |= relayed ? kRelayed : kDirect;
  if (fresh) {
    order_.push_back({key, now});
    if (relayed) f |= kRelayFirst;
  }
  *flags |= f;
}

void Arrivals::Settle(MonoTime now) {
  while (head_ < order_.size()) {
    const Entry& e = order_[head_];
    if (now - e.first < kSettleAfter && Pending() <= kMaxPending) break;
    if (std::uint8_t* p = flags_.Find(e.key)) {
      std::uint8_t f = *p;
      if ((f & kOriginal) && (f & kCopy))
        ++counts_.pairs;
      else if (f & kCopy)
        ++counts_.rescued;
      else
        ++counts_.singles;
      if (f & kRelayFirst) ++counts_.relay_first;
      if ((f & kRelayed) && !(f & kDirect)) ++counts_.relay_only;
      flags_.Erase(e.key);
    }
    ++head_;
  }
  std::size_t pending = Pending();
  // The settled front goes only once it outnumbers the pending rest, so few entries move: 4501
  // settled with 499 pending passes both tests.
  if (head_ > kCompactAfter && head_ > pending) {
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

}  // namespace velmo::antiloss
