/*
 * Supplies the default copy settings and judges the peer from the arrival counters.
 */
#include "antiloss/options.h"

namespace velmo::antiloss {

Options Defaults() {
  Options o;
  o.Delay = std::chrono::milliseconds(5);
  o.MaxSize = 600;
  o.Rate = 400;
  return o;
}

bool Stats::PeerCopies() const {
  std::uint64_t total = Pairs + Rescued + Singles;
  // Of 40 packets, 10 pairs suffice; 9 do not.
  return total > 0 && 4 * Pairs >= total;
}

std::uint64_t Stats::Saved() const { return PeerCopies() ? Rescued : 0; }

}  // namespace velmo::antiloss
