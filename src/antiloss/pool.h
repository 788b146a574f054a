// Reusable byte buffers for copies: new ones hold 2,048 bytes and grow for
// larger datagrams; a bounded number of returned ones is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velmo::antiloss {

class BufferPool {
 public:
  static constexpr std::size_t kCapacity = 2048;
  static constexpr std::size_t kKeep = 2048;

  // A buffer of exactly size bytes (contents unspecified).
  std::vector<std::uint8_t> Get(std::size_t size);
  void Put(std::vector<std::uint8_t> b);

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace velmo::antiloss
