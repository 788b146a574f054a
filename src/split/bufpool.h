// The read buffers of a system stack's loop: a splice's rest that the other
// socket would not take waits in one, so an idle connection holds none. A
// returned buffer is kept for the next one (up to keep of them) instead of
// being freed. One thread only: the loop's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmo::split {

class BufPool {
 public:
  BufPool(std::size_t size, std::size_t keep) : size_(size), keep_(keep) {}

  // A buffer of the pool's size; the caller owns it until Give.
  std::vector<std::uint8_t>* Take() {
    if (spare_.empty()) return new std::vector<std::uint8_t>(size_);
    std::vector<std::uint8_t>* b = spare_.back().release();
    spare_.pop_back();
    return b;
  }
  // Takes b back (nothing for null): kept for reuse, or freed when the pool
  // already keeps enough.
  void Give(std::vector<std::uint8_t>* b) {
    if (!b) return;
    if (spare_.size() < keep_)
      spare_.emplace_back(b);
    else
      delete b;
  }

 private:
  std::size_t size_, keep_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> spare_;
};

}  // namespace velmo::split
