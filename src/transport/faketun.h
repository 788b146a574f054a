// An in-memory TUN device for tests: Read hands out queued packets (one
// batch per Push) and blocks otherwise until Close; written packets are kept.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "wg/tun.h"

namespace velmo::transport {

// One mutex guards the queue, the kept packets and the closed flag, so a test can Push, look at
// Written or Close while another thread waits in Read.
class FakeTun final : public wg::Tun {
 public:
  void Push(std::vector<std::vector<std::uint8_t>> batch) {
    std::lock_guard lk(mu_);
    inbox_.push_back(std::move(batch));
    cv_.notify_all();
  }
  std::vector<std::vector<std::uint8_t>> Written() const {
    std::lock_guard lk(mu_);
    return written_;
  }

  Result<std::size_t> Read(wg::Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override {
    std::unique_lock lk(mu_);
    // Close wins over queued packets: once closed_ is set, Read fails even if batches are still in
    // the inbox.
    cv_.wait(lk, [this] { return closed_ || !inbox_.empty(); });
    if (closed_) return Fail(Errc::Closed, "fake tun: closed");
    auto batch = std::move(inbox_.front());
    inbox_.pop_front();
    // One call uses up one whole Push. With 3 packets and 2 buffers, n is 2 and the third packet
    // is not kept for the next call.
    std::size_t n = std::min(batch.size(), bufs.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t len = std::min(batch[i].size(), bufs[i].size() - offset);
      std::memcpy(bufs[i].data() + offset, batch[i].data(), len);
      sizes[i] = len;
    }
    return n;
  }
  Result<std::size_t> Write(wg::Buffers bufs, std::size_t offset) override {
    std::lock_guard lk(mu_);
    // Only the bytes from offset on are kept: a 76-byte buffer with offset 16 is stored as a
    // 60-byte packet.
    for (auto& b : bufs) written_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    return bufs.size();
  }
  std::size_t BatchSize() const override { return 16; }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("fake0"); }
  // Reports the link as down, once and before returning; no later event follows, not even on
  // Close.
  void Events(wg::TunEventFunc fn) override {
    if (fn) fn(wg::TunEvent{wg::TunEvent::Down, 1420});
  }
  Result<void> Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::vector<std::uint8_t>>> inbox_;
  std::vector<std::vector<std::uint8_t>> written_;
  bool closed_ = false;
};

}  // namespace velmo::transport
