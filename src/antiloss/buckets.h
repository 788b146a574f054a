// Token buckets that limit copies per destination: each holds at most a
// quarter second of the rate and refills continuously. Not synchronised; the
// Bind guards the table with its own mutex.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "base/clock.h"
#include "base/netaddr.h"

namespace velmo::antiloss {

class Buckets {
 public:
  // The table is emptied when a new destination would pass this many.
  static constexpr std::size_t kMaxBuckets = 4096;

  // Takes one token from the bucket of (dst, relay) at now; false when less
  // than one is left. A new destination starts with a full bucket.
  bool Allow(const AddrPort& dst, bool relay, int rate, MonoTime now);
  std::size_t Size() const { return table_.size(); }

 private:
  struct Key {
    AddrPort dst;
    bool relay = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return k.dst.Hash() * 2 + (k.relay ? 1 : 0); }
  };
  struct Bucket {
    double tokens = 0;
    MonoTime last;
  };
  std::unordered_map<Key, Bucket, KeyHash> table_;
};

}  // namespace velmo::antiloss
