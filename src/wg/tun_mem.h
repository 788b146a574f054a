// An in-memory TUN device for tests: packets given to Inject come out of
// Read, packets written are kept for Written and WaitWritten. Its link is up
// unless made otherwise, and that state is what a new events receiver is told.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "wg/tun.h"

namespace velmo::wg {

class MemTun final : public Tun {
 public:
  struct Options {
    std::string name = "mem0";
    int mtu = 1420;
    bool link_up = true;
    std::size_t batch = 8;  // the most packets one Read hands out
  };
  MemTun() : MemTun(Options{}) {}
  explicit MemTun(Options o) : o_(std::move(o)) {}
  ~MemTun() override { (void)Close(); }

  void Inject(std::vector<std::uint8_t> packet);
  // Packets that one Read hands out together (up to BatchSize of them).
  void InjectBatch(std::vector<std::vector<std::uint8_t>> packets);
  std::vector<std::vector<std::uint8_t>> Written() const;
  // Waits until at least n packets were written; false after timeout.
  bool WaitWritten(std::size_t n, Duration timeout) const;
  // Reports a link event to the registered receiver.
  void Report(const TunEvent& e);
  bool Closed() const;

  Result<std::size_t> Read(Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override;
  Result<std::size_t> Write(Buffers bufs, std::size_t offset) override;
  std::size_t BatchSize() const override { return o_.batch; }
  Result<int> MTU() override { return o_.mtu; }
  Result<std::string> Name() override { return o_.name; }
  void Events(TunEventFunc fn) override;
  Result<void> Close() override;

 private:
  Options o_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> in_;
  std::vector<std::vector<std::uint8_t>> out_;
  bool closed_ = false;
  std::mutex ev_mu_;
  TunEventFunc events_;
};

}  // namespace velmo::wg
