// An in-memory TUN device for tests: packets given to Inject come out of
// Read, packets written are kept for Written and WaitWritten. Its link is up
// unless made otherwise, and that state is what a new events receiver is told.
// Made with queues, queue q's packets (InjectQueue) come out of ReadQueue
// once attached, and WrittenQueues tells which queue wrote each packet; it
// does not steer flows to queues as a system's device does.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "wg/tun/tun.h"

namespace velmo::wg {

class MemTun final : public Tun, public TunQueues {
 public:
  struct Options {
    std::string name = "mem0";
    int mtu = 1420;
    bool link_up = true;
    std::size_t batch = 8;  // the most packets one Read hands out
    std::size_t queues = 1;
  };
  MemTun() : MemTun(Options{}) {}
  explicit MemTun(Options o) : o_(std::move(o)), in_(std::max<std::size_t>(o_.queues, 1)) {}
  ~MemTun() override { (void)Close(); }

  void Inject(std::vector<std::uint8_t> packet);
  // Packets that one Read hands out together (up to BatchSize of them).
  void InjectBatch(std::vector<std::vector<std::uint8_t>> packets);
  void InjectQueue(std::size_t q, std::vector<std::uint8_t> packet);
  std::vector<std::vector<std::uint8_t>> Written() const;
  // The queue through which each packet of Written went.
  std::vector<std::size_t> WrittenQueues() const;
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

  Result<std::size_t> AttachQueues(std::size_t want) override;
  Result<std::size_t> ReadQueue(std::size_t q, Buffers bufs, std::span<std::size_t> sizes, std::span<bool> partial,
                                std::size_t offset) override;
  Result<std::size_t> WriteQueue(std::size_t q, Buffers bufs, std::size_t offset) override;
  Result<void> WritePartialQueue(std::size_t q, std::span<const std::uint8_t> pkt) override;

 private:
  Options o_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::deque<std::vector<std::uint8_t>>> in_;  // per queue
  std::size_t attached_ = 1;
  std::vector<std::vector<std::uint8_t>> out_;
  std::vector<std::size_t> out_queue_;
  bool closed_ = false;
  std::mutex ev_mu_;
  TunEventFunc events_;
};

}  // namespace velmo::wg
