// An in-memory UDP bind for tests of the copy layer and its users: it keeps
// every sent datagram, delivers queued ones to its receive function, and can
// be told to fail sends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "wg/bind/bind.h"

namespace velmo::antiloss {

class FakeBind final : public wg::Bind {
 public:
  struct Sent {
    wg::Endpoint to;
    std::vector<std::uint8_t> bytes;
    std::size_t batch = 0;  // which Send call carried it, from 0
  };

  Result<wg::Opened> Open(std::uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(std::uint32_t mark) override;
  Result<void> Send(wg::Buffers bufs, const wg::Endpoint& ep) override;
  Result<wg::Endpoint> ParseEndpoint(std::string_view text) override;
  std::size_t BatchSize() const override { return 128; }
  Result<void> SetAhead(wg::Ahead ahead) override;

  // Queues datagrams for the receive function; one Push is one batch.
  void Push(std::vector<std::pair<AddrPort, std::vector<std::uint8_t>>> batch);
  std::vector<Sent> SentSoFar() const;
  // Waits until at least n datagrams were sent, at most timeout.
  bool WaitSent(std::size_t n, Duration timeout = std::chrono::seconds(5)) const;
  void FailSends(bool fail);
  std::uint32_t Mark() const;
  wg::Ahead Ahead() const;  // the last one set

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::size_t batches_ = 0;
  std::deque<std::vector<std::pair<AddrPort, std::vector<std::uint8_t>>>> inbox_;
  bool closed_ = false, fail_ = false;
  std::uint32_t mark_ = 0;
  wg::Ahead ahead_;
};

}  // namespace velmo::antiloss
