// The packet-copy layer against loss. Bind wraps the device library's UDP
// bind and is itself the bind the tunnel device is created with.
//
// Sending: when copies are on, every small data datagram to the edge is
// followed, Delay later, by a marked copy to the same endpoint and, with a
// relay, at once by a marked copy to the relay, both limited per destination
// by a token bucket. Delayed copies wait in a bounded queue for one sender
// task with one timer.
//
// Receiving: every observed data datagram notes whether its original, its
// copy or both arrived, directly or through the relay, and counts once when
// it settles. Datagrams from the relay reach the device as if they came from
// the edge.
//
// The configuration is published whole through an atomic pointer, so the
// send and receive paths never see half of one and take no lock for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "antiloss/arrivals.h"
#include "antiloss/buckets.h"
#include "antiloss/format.h"
#include "antiloss/options.h"
#include "antiloss/pool.h"
#include "awg/params.h"
#include "base/clock.h"
#include "base/context.h"
#include "wg/bind/bind.h"

namespace velmo::antiloss {

class Bind final : public wg::Bind, public std::enable_shared_from_this<Bind> {
 public:
  static constexpr std::size_t kQueueCapacity = 1024;

  // Empty tables, no configuration (datagrams pass unobserved), and the
  // sender task running. The clock drives delays, buckets and settling.
  static std::shared_ptr<Bind> New(std::shared_ptr<wg::Bind> inner, Clock& clock = SystemClock());
  ~Bind() override;

  // Replaces the configuration: the packet format of the obfuscation the
  // device runs, and copies when options are given. A relay that the wrapped
  // bind cannot make an endpoint of keeps the previous configuration.
  Result<void> Configure(const awg::Obfuscation& o, const std::optional<Options>& options);
  // Settles what is due, then reads every counter.
  antiloss::Stats Stats();
  // When the last received batch holding a datagram not from the relay came;
  // the epoch when none did.
  WallTime LastDirect() const;
  // Ends the sender task (queued copies are dropped) and waits for it. The
  // wrapped bind stays open: the device closes it.
  void Stop();

  // wg::Bind
  Result<wg::Opened> Open(std::uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(std::uint32_t mark) override;
  Result<void> Send(wg::Buffers bufs, const wg::Endpoint& ep) override;
  Result<wg::Endpoint> ParseEndpoint(std::string_view text) override;
  std::size_t BatchSize() const override;
  Result<void> SetGamePriority(bool on) override;
  // The wrapped bind's datagrams reach the device as read (copies keep
  // their mark, the relay's only get the edge as sender), so the device's
  // look into them holds: passed on.
  Result<void> SetAhead(wg::Ahead ahead) override;

  // Copies waiting in the queue; for tests.
  std::size_t Queued() const;

 private:
  struct Tag {};

 public:
  Bind(Tag, std::shared_ptr<wg::Bind> inner, Clock& clock);

 private:
  struct Config {
    Format format;
    Options options;
    bool copies = false;
    std::optional<wg::Endpoint> relay;
    AddrPort relay_addr;  // unmapped, for matching sources
  };
  struct Item {
    MonoTime due;
    wg::Endpoint ep;
    std::vector<std::uint8_t> bytes;
  };

  void Run();
  bool Offer(Item&& item);
  void Received(const Config& cfg, wg::Buffers bufs, std::span<std::size_t> sizes, std::span<wg::Endpoint> eps,
                std::size_t n);
  bool Allow(const AddrPort& dst, bool relay, int rate, MonoTime now);
  std::vector<std::uint8_t> MarkedCopy(const Config& cfg, std::span<const std::uint8_t> d);

  const std::shared_ptr<wg::Bind> inner_;
  Clock& clock_;
  std::atomic<std::shared_ptr<const Config>> config_;
  std::atomic<std::shared_ptr<const wg::Endpoint>> direct_;
  std::atomic<std::int64_t> last_direct_ns_{0};
  std::atomic<std::uint64_t> copies_{0}, relay_copies_{0};

  std::mutex bucket_mu_;
  Buckets buckets_;

  std::mutex arrival_mu_;
  Arrivals arrivals_;

  BufferPool pool_;

  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<Item> ring_;
  std::size_t queue_head_ = 0, queue_len_ = 0;
  bool stopping_ = false;

  ContextPtr stop_ctx_;
  CancelFunc stop_;
  std::thread sender_;
  std::once_flag joined_;
};

// The copy layer over inner: Bind::New with the process clock unless given.
inline std::shared_ptr<Bind> New(std::shared_ptr<wg::Bind> inner, Clock& clock = SystemClock()) {
  return Bind::New(std::move(inner), clock);
}

}  // namespace velmo::antiloss
