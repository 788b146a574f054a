// The sliding window of received message counters of one keypair (the
// bitmap scheme of RFC 6479): a counter is accepted once, and only while it
// is no older than the window behind the highest counter seen.
#pragma once

#include <array>
#include <cstdint>

namespace velmo::wg {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kBlockBits = 64;
  static constexpr std::size_t kBlocks = 128;
  // Counters this far behind the highest one are still accepted.
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * kBlockBits;  // 8128

  // True the first time a counter below limit within the window is offered;
  // it is then marked as seen. Call only after the message authenticated.
  bool Accept(std::uint64_t counter, std::uint64_t limit);
  void Reset();

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kBlocks> ring_{};
};

}  // namespace velmo::wg
