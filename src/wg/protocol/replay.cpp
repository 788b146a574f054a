/*
 * Keeps one bit per counter in a ring of 64-bit blocks, clearing blocks as the highest counter
 * moves forward.
 */
#include "wg/protocol/replay.h"

#include <algorithm>

namespace velmo::wg {

bool ReplayWindow::Accept(std::uint64_t counter, std::uint64_t limit) {
  if (counter >= limit) return false;
  std::uint64_t index = counter / kBlockBits;
  if (counter > last_) {
    std::uint64_t current = last_ / kBlockBits;
    std::uint64_t diff = std::min<std::uint64_t>(index - current, kBlocks);
    // Moving from 60 to 200 clears blocks 1 to 3; the cap clears each block just once on a long
    // jump.
    for (std::uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
  std::uint64_t& block = ring_[index % kBlocks];
  if (block & bit) return false;
  block |= bit;
  return true;
}

void ReplayWindow::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace velmo::wg
