#include "antiloss/buckets.h"

#include <algorithm>

namespace velmo::antiloss {

bool Buckets::Allow(const AddrPort& dst, bool relay, int rate, MonoTime now) {
  // A burst below one token would refuse every copy of a small rate; one
  // copy is always allowed to accrue.
  double cap = std::max(rate / 4.0, 1.0);
  Key key{dst, relay};
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= kMaxBuckets) table_.clear();
    it = table_.emplace(key, Bucket{cap, now}).first;
  } else {
    Bucket& b = it->second;
    if (now > b.last) {
      double secs = std::chrono::duration<double>(now - b.last).count();
      b.tokens = std::min(cap, b.tokens + secs * rate);
      b.last = now;
    }
  }
  Bucket& b = it->second;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace velmo::antiloss
