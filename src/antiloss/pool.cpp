/*
 * Hands out byte vectors and takes them back, reusing the latest returned first.
 */
#include "antiloss/pool.h"

#include <algorithm>
#include <utility>

namespace velmo::antiloss {

std::vector<std::uint8_t> BufferPool::Get(std::size_t size) {
  std::vector<std::uint8_t> b;
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  // Zero capacity means no buffer was reused; allocation happens outside the lock.
  if (b.capacity() == 0) b.reserve(std::max(size, kCapacity));
  b.resize(size);
  return b;
}

void BufferPool::Put(std::vector<std::uint8_t> b) {
  if (b.capacity() == 0) return;
  std::lock_guard lk(mu_);
  if (free_.size() < kKeep) free_.push_back(std::move(b));
}

}  // namespace velmo::antiloss
