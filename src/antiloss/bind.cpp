/*
 * Doubles small data datagrams on the way out and counts what arrives on the way in. Send passes
 * the originals on first, sends relay copies itself and puts the delayed ones in ring_, from which
 * the sender thread in Run takes them in order. The receivers wrapped by Open hand each batch to
 * Received, which gives relay data the endpoint Send last noted in direct_ and feeds arrivals_.
 * Queue, buckets and arrivals each have their own mutex.
 */
#include "antiloss/bind.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmo::antiloss {

std::shared_ptr<Bind> Bind::New(std::shared_ptr<wg::Bind> inner, Clock& clock) {
  return std::make_shared<Bind>(Tag{}, std::move(inner), clock);
}

Bind::Bind(Tag, std::shared_ptr<wg::Bind> inner, Clock& clock)
    : inner_(std::move(inner)), clock_(clock), ring_(kQueueCapacity) {
  std::tie(stop_ctx_, stop_) = Context::WithCancel(Context::Background());
  // Started last, because Run passes stop_ctx_ to SleepUntil.
  sender_ = std::thread([this] { Run(); });
}

Bind::~Bind() { Stop(); }

void Bind::Stop() {
  {
    std::lock_guard lk(queue_mu_);
    stopping_ = true;
  }
  // The sender can be waiting in two places: the notify wakes it from an empty queue, the cancel
  // from its timer. call_once lets Stop be repeated, as the destructor does.
  queue_cv_.notify_all();
  stop_();
  std::call_once(joined_, [this] {
    if (sender_.joinable()) sender_.join();
  });
}

Result<void> Bind::Configure(const awg::Obfuscation& o, const std::optional<Options>& options) {
  auto cfg = std::make_shared<Config>();
  cfg->format = Format(o);
  cfg->options = Defaults();
  if (options) {
    cfg->copies = true;
    cfg->options.Delay = options->Delay;
    // A MaxSize or Rate of 0 or less keeps the default, while Delay is taken as it is, so 0 means
    // at once.
    if (options->MaxSize > 0) cfg->options.MaxSize = options->MaxSize;
    if (options->Rate > 0) cfg->options.Rate = options->Rate;
    if (options->Relay.IsValid()) {
      AddrPort relay(options->Relay.Addr().Unmap(), options->Relay.Port());
      auto ep = inner_->ParseEndpoint(relay.ToString());
      if (!ep) return Fail(ep.error());
      cfg->options.Relay = relay;
      cfg->relay = *ep;
      cfg->relay_addr = AddrPort(ep->Dst().Addr().Unmap(), ep->Dst().Port());
    }
  }
  config_.store(std::move(cfg));
  return Ok();
}

antiloss::Stats Bind::Stats() {
  antiloss::Stats s;
  {
    std::lock_guard lk(arrival_mu_);
    arrivals_.Settle(clock_.Now());
    const auto& c = arrivals_.Settled();
    s.Pairs = c.pairs;
    s.Rescued = c.rescued;
    s.Singles = c.singles;
    s.RelayFirst = c.relay_first;
    s.RelayOnly = c.relay_only;
  }
  s.Copies = copies_.load(std::memory_order_relaxed);
  s.RelayCopies = relay_copies_.load(std::memory_order_relaxed);
  return s;
}

WallTime Bind::LastDirect() const {
  std::int64_t ns = last_direct_ns_.load(std::memory_order_relaxed);
  // 0 is the starting value and stands for no direct datagram yet.
  if (ns == 0) return WallTime{};
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

std::size_t Bind::Queued() const {
  std::lock_guard lk(queue_mu_);
  return queue_len_;
}

// ---- sending -----------------------------------------------------------------

bool Bind::Allow(const AddrPort& dst, bool relay, int rate, MonoTime now) {
  std::lock_guard lk(bucket_mu_);
  return buckets_.Allow(dst, relay, rate, now);
}

std::vector<std::uint8_t> Bind::MarkedCopy(const Config& cfg, std::span<const std::uint8_t> d) {
  auto b = pool_.Get(d.size());
  std::memcpy(b.data(), d.data(), d.size());
  if (cfg.format.HasMark()) Format::SetMark(b);
  return b;
}

// The item is moved from only on success; after false the caller still owns its bytes and can
// return them to the pool. With the head at 1020 and 10 queued, the new item lands in slot 1030 %
// 1024 = 6.
bool Bind::Offer(Item&& item) {
  bool was_empty;
  {
    std::lock_guard lk(queue_mu_);
    if (stopping_ || queue_len_ == kQueueCapacity) return false;
    ring_[(queue_head_ + queue_len_) % kQueueCapacity] = std::move(item);
    was_empty = queue_len_++ == 0;
  }
  // The one sender waits only while the queue is empty, so later items need no wake-up.
  if (was_empty) queue_cv_.notify_one();
  return true;
}

Result<void> Bind::Send(wg::Buffers bufs, const wg::Endpoint& ep) {
  std::shared_ptr<const Config> cfg = config_.load(std::memory_order_acquire);
  if (!cfg || !cfg->copies) return inner_->Send(bufs, ep);

  if (cfg->relay && ep.IsValid()) {
    // Stored only when the endpoint changes, which spares an allocation on each send.
    auto cur = direct_.load(std::memory_order_acquire);
    if (!cur || !(*cur == ep)) direct_.store(std::make_shared<const wg::Endpoint>(ep), std::memory_order_release);
  }

  thread_local std::vector<std::size_t> noted;
  noted.clear();
  auto max_size = static_cast<std::size_t>(cfg->options.MaxSize);
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    if (!cfg->format.Copyable(bufs[i], max_size)) continue;
    // Clears the mark in the caller's own buffer before it goes out, so the far side can tell this
    // original from its marked copy.
    if (cfg->format.HasMark()) Format::ClearMark(bufs[i]);
    noted.push_back(i);
  }

  auto sent = inner_->Send(bufs, ep);
  // When the originals fail, their error goes back and no copy is made or token spent.
  if (!sent || noted.empty()) return sent;

  MonoTime now = clock_.Now();
  int rate = cfg->options.Rate;

  if (cfg->relay) {
    thread_local std::vector<std::vector<std::uint8_t>> copies;
    thread_local std::vector<std::span<std::uint8_t>> spans;
    copies.clear();
    spans.clear();
    for (std::size_t i : noted)
      if (Allow(cfg->relay->Dst(), true, rate, now)) copies.push_back(MarkedCopy(*cfg, bufs[i]));
    if (!copies.empty()) {
      for (auto& c : copies) spans.emplace_back(c);
      // A failed relay batch is just not counted: the originals have gone out, so Send still
      // succeeds. The buffers return to the pool either way.
      if (inner_->Send(wg::Buffers(spans), *cfg->relay))
        relay_copies_.fetch_add(copies.size(), std::memory_order_relaxed);
      spans.clear();
      for (auto& c : copies) pool_.Put(std::move(c));
      copies.clear();
    }
  }

  MonoTime due = now + cfg->options.Delay;
  for (std::size_t i : noted) {
    if (!Allow(ep.Dst(), false, rate, now)) continue;
    Item item{due, ep, MarkedCopy(*cfg, bufs[i])};
    // A full or stopping queue drops the copy without an error.
    if (!Offer(std::move(item))) pool_.Put(std::move(item.bytes));
  }
  return Ok();
}

void Bind::Run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lk(queue_mu_);
      queue_cv_.wait(lk, [this] { return queue_len_ > 0 || stopping_; });
      if (stopping_) break;
      item = std::move(ring_[queue_head_]);
      queue_head_ = (queue_head_ + 1) % kQueueCapacity;
      --queue_len_;
    }
    // The item has left the ring and the lock is free, so Offer can go on during the sleep and
    // Queued no longer counts this copy. An overdue item skips the sleep.
    if (item.due > clock_.Now() && !clock_.SleepUntil(*stop_ctx_, item.due)) break;
    std::span<std::uint8_t> one(item.bytes);
    if (inner_->Send(wg::Buffers(&one, 1), item.ep)) copies_.fetch_add(1, std::memory_order_relaxed);
    pool_.Put(std::move(item.bytes));
  }
  // stopping_ was set before the context was cancelled, so Offer adds nothing after this clearing.
  std::lock_guard lk(queue_mu_);
  for (std::size_t i = 0; i < queue_len_; ++i) ring_[(queue_head_ + i) % kQueueCapacity] = Item{};
  queue_len_ = 0;
}

// ---- receiving -----------------------------------------------------------------

Result<wg::Opened> Bind::Open(std::uint16_t port) {
  auto opened = inner_->Open(port);
  if (!opened) return opened;
  // A weak pointer, so that receivers held by the device don't keep this Bind alive; once it is
  // gone they still read, without Received.
  std::weak_ptr<Bind> self = weak_from_this();
  for (auto& fn : opened->receivers) {
    fn = [self, inner = std::move(fn)](wg::Buffers bufs, std::span<std::size_t> sizes,
                                       std::span<wg::Endpoint> eps) -> Result<std::size_t> {
      auto n = inner(bufs, sizes, eps);
      if (n && *n > 0)
        if (auto b = self.lock())
          if (auto cfg = b->config_.load(std::memory_order_acquire)) b->Received(*cfg, bufs, sizes, eps, *n);
      return n;
    };
  }
  return opened;
}

void Bind::Received(const Config& cfg, wg::Buffers bufs, std::span<std::size_t> sizes, std::span<wg::Endpoint> eps,
                    std::size_t n) {
  MonoTime now = clock_.Now();
  WallTime wall = clock_.Wall();
  bool direct_seen = false;
  std::shared_ptr<const wg::Endpoint> direct;
  if (cfg.relay) direct = direct_.load(std::memory_order_acquire);
  const Format& f = cfg.format;
  auto observe = [&](std::span<const std::uint8_t> d, bool relayed) {
    if (!f.Copyable(d, kObserveMaxSize)) return;
    Arrivals::Mark mark = !f.HasMark() ? Arrivals::Mark::None : Format::Marked(d) ? Arrivals::Mark::Set : Arrivals::Mark::Clear;
    arrivals_.Observe(f.KeyOf(d), mark, relayed, now);
  };
  {
    std::lock_guard lk(arrival_mu_);
    for (std::size_t i = 0; i < n; ++i) {
      // An empty slot is neither observed nor counted as direct.
      if (sizes[i] == 0) continue;
      std::span<const std::uint8_t> d(bufs[i].data(), sizes[i]);
      const AddrPort& src = eps[i].Dst();
      bool from_relay = cfg.relay && src.Port() == cfg.relay_addr.Port() && src.Addr().Unmap() == cfg.relay_addr.Addr();
      if (!from_relay) {
        observe(d, false);
        direct_seen = true;
      } else if (direct && f.Classify(d) == Kind::Transport) {
        // Relay data gets this far only after a Send has noted the edge's endpoint; the device
        // then sees the edge as sender.
        eps[i] = *direct;
        observe(d, true);
      } else {
        // Size 0 drops the datagram in place, so the other slots keep their indexes and n stays
        // right. This meets relayed handshakes and whatever the relay sends before direct_ is set.
        sizes[i] = 0;
      }
    }
    arrivals_.Settle(now);
  }
  if (direct_seen)
    last_direct_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count(),
                          std::memory_order_relaxed);
}

// ---- pass-through --------------------------------------------------------------

Result<void> Bind::Close() { return inner_->Close(); }
// This mark is the wrapped bind's own setting, apart from the copy mark that Format::SetMark puts
// into a datagram.
Result<void> Bind::SetMark(std::uint32_t mark) { return inner_->SetMark(mark); }
Result<wg::Endpoint> Bind::ParseEndpoint(std::string_view text) { return inner_->ParseEndpoint(text); }
std::size_t Bind::BatchSize() const { return inner_->BatchSize(); }

Result<void> Bind::SetGamePriority(bool on) { return inner_->SetGamePriority(on); }
Result<void> Bind::SetAhead(wg::Ahead ahead) { return inner_->SetAhead(std::move(ahead)); }

}  // namespace velmo::antiloss
