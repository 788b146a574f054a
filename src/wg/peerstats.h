// Lifetime byte counts per public key. The protocol core counts per peer
// entry and forgets them with the entry; the device folds the counts of a
// peer it removes into these totals, so a peer removed and added again (or
// replaced) keeps counting from where it was.
#pragma once

#include <cstdint>
#include <map>

#include "wg/protocol/keys.h"

namespace velmo::wg {

struct ByteCounts {
  std::uint64_t rx = 0, tx = 0;
};

class PeerTotals {
 public:
  // The peer's core counts at its removal.
  void Retire(const Key& k, ByteCounts at_removal);
  // What the peer with key k counted before its current entry.
  ByteCounts Before(const Key& k) const;
  // Current entry's counts plus the earlier ones.
  ByteCounts Total(const Key& k, ByteCounts current) const;

 private:
  std::map<Key, ByteCounts> retired_;
};

}  // namespace velmo::wg
