// The arrival accounting: for every observed data packet, whether its
// original, its copy or both arrived, and whether directly or through the
// relay. A packet settles one second after its first arrival (earlier when
// too many are pending) and then counts once. Not synchronised; the Bind
// guards it with its arrival mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "antiloss/format.h"
#include "antiloss/keytable.h"
#include "base/clock.h"

namespace velmo::antiloss {

class Arrivals {
 public:
  static constexpr Duration kSettleAfter = std::chrono::seconds(1);
  static constexpr std::size_t kMaxPending = 65536;
  static constexpr std::size_t kCompactAfter = 4096;

  struct Counts {
    std::uint64_t pairs = 0, rescued = 0, singles = 0, relay_first = 0, relay_only = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // How an arrival tells a copy from an original: by the mark (transport junk
  // in use), or, without a mark, by having seen the packet before.
  enum class Mark : std::uint8_t { None, Clear, Set };

  void Observe(const PacketKey& key, Mark mark, bool relayed, MonoTime now);
  // Counts every arrival that is due at now and drops it from the table.
  void Settle(MonoTime now);

  const Counts& Settled() const { return counts_; }
  std::size_t Pending() const { return order_.size() - head_; }
  // Entries kept in the arrival order, settled ones in front included.
  std::size_t OrderSize() const { return order_.size(); }

 private:
  enum : std::uint8_t { kOriginal = 1, kCopy = 2, kDirect = 4, kRelayed = 8, kRelayFirst = 16 };
  struct Entry {
    PacketKey key;
    MonoTime first;
  };

  KeyTable flags_;
  std::vector<Entry> order_;
  std::size_t head_ = 0;  // the oldest unsettled entry
  Counts counts_;
};

}  // namespace velmo::antiloss
