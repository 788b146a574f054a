/*
 * Keeps retired byte counts by key and adds them to a caller's current ones.
 */
#include "wg/peerstats.h"

namespace velmo::wg {

void PeerTotals::Retire(const Key& k, ByteCounts c) {
  // A new key starts at zero; repeated retirements add up.
  ByteCounts& r = retired_[k];
  r.rx += c.rx;
  r.tx += c.tx;
}

ByteCounts PeerTotals::Before(const Key& k) const {
  auto it = retired_.find(k);
  return it == retired_.end() ? ByteCounts{} : it->second;
}

ByteCounts PeerTotals::Total(const Key& k, ByteCounts current) const {
  ByteCounts b = Before(k);
  return {b.rx + current.rx, b.tx + current.tx};
}

}  // namespace velmo::wg
