// The packet counter: a TUN device between the adapter (or the split device)
// and the tunnel device that counts, per destination address, the packets
// the tunnel device takes in. Packets are never altered or held back. The
// queues of an adapter that has them (wg::TunQueues) pass through, their
// reads counted too; over a device without, there is queue 0 alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/netaddr.h"
#include "wg/tun/tun.h"

namespace velmo::transport {

class Counter final : public wg::Tun, public wg::TunQueues {
 public:
  // The table is emptied when a new address would pass this many.
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit Counter(std::shared_ptr<wg::Tun> inner)
      : inner_(std::move(inner)), queues_(dynamic_cast<wg::TunQueues*>(inner_.get())) {}

  // A copy of the counts, taken under the counter's lock.
  std::map<IPAddr, std::uint64_t> Packets() const;

  // wg::Tun: Read counts; the rest passes to the wrapped device.
  Result<std::size_t> Read(wg::Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override;
  Result<std::size_t> Write(wg::Buffers bufs, std::size_t offset) override { return inner_->Write(bufs, offset); }
  std::size_t BatchSize() const override { return inner_->BatchSize(); }
  Result<int> MTU() override { return inner_->MTU(); }
  Result<std::string> Name() override { return inner_->Name(); }
  void Events(wg::TunEventFunc fn) override { inner_->Events(std::move(fn)); }
  Result<void> Close() override { return inner_->Close(); }

  // wg::TunQueues.
  Result<std::size_t> AttachQueues(std::size_t want) override;
  Result<std::size_t> ReadQueue(std::size_t q, wg::Buffers bufs, std::span<std::size_t> sizes, std::span<bool> partial,
                                std::size_t offset) override;
  Result<std::size_t> WriteQueue(std::size_t q, wg::Buffers bufs, std::size_t offset) override;
  Result<void> WritePartialQueue(std::size_t q, std::span<const std::uint8_t> pkt) override;

 private:
  void Count(wg::Buffers bufs, std::span<const std::size_t> sizes, std::size_t n, std::size_t offset);

  std::shared_ptr<wg::Tun> inner_;
  wg::TunQueues* queues_;  // inner_'s, or null
  mutable std::mutex mu_;
  std::unordered_map<IPAddr, std::uint64_t> counts_;
};

std::shared_ptr<Counter> NewCounter(std::shared_ptr<wg::Tun> inner);

// The destination of an IP packet: IPv4 with at least 20 bytes, IPv6 with at
// least 40; unset for anything else.
IPAddr DestinationOf(std::span<const std::uint8_t> packet);

}  // namespace velmo::transport
