#include "split/device.h"

#include <algorithm>
#include <cstring>

#include "base/detached.h"
#include "base/strings.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

// Large enough that the adapter reads a packet straight into it.
constexpr std::size_t kReadBuf = wg::kTunWholePacket;

AddrPort AP(std::uint32_t a, std::uint16_t port) { return AddrPort(IPAddr::V4(a), port); }

FlowKey KeyOf(const IPHdr& h) { return FlowKey{h.proto, h.src, h.dst, h.sport, h.dport}; }

}  // namespace

Device::Ring::Ring(std::size_t cap) : slots(cap) {
  for (auto& s : slots) s.reserve(2048);
}

Result<std::shared_ptr<Device>> Device::New(std::shared_ptr<wg::Tun> inner, Config cfg) {
  if (!cfg.owners || !cfg.picked || !cfg.dialer) return Fail(Errc::Invalid, "split: owners, picked and dialer are required");
  if (!inner) return Fail(Errc::Invalid, "split: no interface to wrap");
  if (!cfg.direct) return Fail(Errc::Invalid, "split: no direct path");
  if (cfg.mtu <= 0) cfg.mtu = 1420;
  auto d = std::make_shared<Device>(Token{}, std::move(inner), std::move(cfg));
  DirectEnv env;
  env.ctx = d->ctx_;
  env.mtu = d->cfg_.mtu;
  env.dialer = d->cfg_.dialer;
  env.log = d->cfg_.log;
  env.adapter = wg::InterfaceOf(*d->inner_);
  Device* raw = d.get();
  env.out = [raw](std::span<const std::uint8_t> p) { raw->write(p, false, raw->directQueue()); };
  if (d->partial_)
    env.outPartial = [raw](std::span<const std::uint8_t> p) { raw->write(p, true, raw->directQueue()); };
  auto direct = d->cfg_.direct(env);
  if (!direct) {
    d->cancel_();
    d->closed_ = true;
    return Fail(direct.error());
  }
  d->direct_ = std::move(*direct);
  if (d->tq_) {
    auto n = d->tq_->AttachQueues(kQueues);
    if (n && *n >= 1) d->queues_ = *n;
    if (!n || *n < kQueues)
      d->cfg_.log.Info("split: the adapter's queues", {{"attached", static_cast<std::int64_t>(d->queues_)},
                                                       {"error", n ? Error() : n.error()}});
  }
  for (std::size_t q = 0; q < d->queues_; ++q) d->readers_.emplace_back([raw, q] { raw->readLoop(q); });
  d->resolver_ = std::thread([raw] { raw->resolveLoop(); });
  d->janitor_ = std::thread([raw] { raw->janitor(); });
  return d;
}

Device::Device(Token, std::shared_ptr<wg::Tun> inner, Config cfg)
    : inner_(std::move(inner)),
      partial_(dynamic_cast<wg::PartialChecksums*>(inner_.get())),
      tq_(dynamic_cast<wg::TunQueues*>(inner_.get())),
      cfg_(std::move(cfg)),
      clock_(cfg_.clock ? *cfg_.clock : SystemClock()) {
  routes_.store(std::make_shared<const Table>());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = cancel;
}

Device::~Device() {
  (void)Close();
  std::unique_lock lock(emu_);
  eidle_.wait(lock, [&] { return echoes_ == 0; });
}

void Device::SetRoutes(const std::vector<Prefix>& tunnel, const std::vector<Prefix>& block) {
  auto t = std::make_shared<Table>();
  t->tunnel = Spans(tunnel);
  t->block = Spans(block);
  routes_.store(std::move(t));
}

Stats Device::Stats() const {
  ::velmo::split::Stats s;
  s.TunnelFlows = tunnel_flows_.load(std::memory_order_relaxed);
  s.DirectFlows = direct_flows_.load(std::memory_order_relaxed);
  s.Unowned = unowned_.load(std::memory_order_relaxed);
  s.TunnelPackets = tunnel_pkts_.load(std::memory_order_relaxed);
  s.DirectPackets = direct_pkts_.load(std::memory_order_relaxed);
  s.Dropped = dropped_.load(std::memory_order_relaxed);
  s.Evicted = direct_ ? direct_->Evicted() : 0;
  return s;
}

std::map<AddrPort, UDPCount> Device::PickedUDPOf(const std::function<bool(std::uint32_t)>& filter) const {
  std::map<AddrPort, UDPCount> out;
  std::lock_guard lock(mu_);
  flows_.Each([&](const Flow& f) {
    if (!f.picked || f.key.proto != kUDP || f.state == FlowState::Pending) return;
    if (filter && !filter(f.pid)) return;
    UDPCount& c = out[AP(f.key.dst, f.key.dport)];
    c.Sent += f.packets;
    c.Got += f.replies;
  });
  return out;
}

std::size_t Device::FlowCount() const {
  std::lock_guard lock(mu_);
  return flows_.Size();
}

void Device::PruneForTest(MonoTime now) {
  std::lock_guard lock(mu_);
  flows_.Prune(now, false);
}

// --- the sort ---------------------------------------------------------------

void Device::readLoop(std::size_t q) {
  std::size_t n = BatchSize();
  std::vector<std::vector<std::uint8_t>> mem(n, std::vector<std::uint8_t>(kReadBuf));
  std::vector<std::span<std::uint8_t>> bufs(mem.begin(), mem.end());
  std::vector<std::size_t> sizes(n);
  // A packet the system left its checksum to the adapter for stays so on
  // the direct path, which gives it back to the system: its bytes are then
  // never summed, here or by the system.
  auto partial = std::make_unique<bool[]>(n);
  for (;;) {
    std::span<bool> flags = partial_ ? std::span<bool>(partial.get(), n) : std::span<bool>();
    auto got = tq_        ? tq_->ReadQueue(q, bufs, sizes, flags, 0)
               : partial_ ? partial_->ReadPartial(bufs, sizes, flags, 0)
                          : inner_->Read(bufs, sizes, 0);
    if (!got) {
      // The first reader to end ends the device's Read: what the adapter
      // hands that queue is lost from now on.
      std::lock_guard lock(qmu_);
      if (!read_end_) read_err_ = got.error();
      read_end_ = true;
      qready_.notify_all();
      return;
    }
    for (std::size_t i = 0; i < *got; ++i)
      sort(std::span<std::uint8_t>(mem[i].data(), std::min(sizes[i], kReadBuf)), partial_ && partial[i]);
  }
}

void Device::sort(std::span<std::uint8_t> p, bool partial) {
  IPHdr h;
  if (!ParseIPv4(p, h)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (direct_->Claims(h.dst)) {  // the direct path's own traffic (its translated flows)
    toDirect(p, partial);
    return;
  }
  std::shared_ptr<const Table> t = routes_.load(std::memory_order_acquire);
  if (t->tunnel.Has(h.dst)) {
    bool by_flow = false;
    if (h.first && (h.proto == kTCP || h.proto == kUDP)) {
      std::lock_guard lock(mu_);
      if (Flow* f = flows_.Find(KeyOf(h))) {
        // A TCP connection that began direct stays direct when its address
        // joins the tunnel later: its far end is the direct path, which
        // the tunnel's server cannot take over.
        if (h.proto == kTCP && (f->state != FlowState::Settled || f->verdict == 0)) {
          by_flow = true;
        } else {
          FlowTable::Touch(*f, h, clock_.Now());
        }
      }
    }
    if (!by_flow) {
      if (partial) CompletePartial(p);
      toTunnel(p);
      return;
    }
  } else if (t->block.Has(h.dst)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if ((h.dst >> 28) == 0xe || h.dst == 0xffffffffu) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (h.proto) {
    case kICMP: echo(p, h); return;
    case kTCP:
    case kUDP: flowStep(p, h, partial); return;
    default: dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Device::flowStep(std::span<std::uint8_t> p, const IPHdr& h, bool partial) {
  MonoTime now = clock_.Now();
  bool signal = false;
  Verdict v;
  std::uint32_t owner = 0;
  {
    std::unique_lock lock(mu_);
    Flow* f;
    if (h.first) {
      bool created = false;
      f = flows_.FindOrCreate(KeyOf(h), now, &created);
      if (!f) {  // the table is full of live flows
        lock.unlock();
        toDirect(p, partial);
        return;
      }
      if (created) {
        waiting_.push_back(f);
        if (!wake_) signal = wake_ = true;
      }
      if (h.more) flows_.NoteFragment(h, f->key, now);
      FlowTable::Touch(*f, h, now);
    } else {
      f = flows_.FragmentFlow(h);
      if (!f) {
        lock.unlock();
        toDirect(p, partial);
        return;
      }
    }
    if (f->state != FlowState::Settled) {
      if (partial) CompletePartial(p);  // it may yet go to the tunnel
      flows_.Enqueue(*f, p);  // beyond the queue's bound a packet is discarded
      lock.unlock();
      if (signal) wake_cv_.notify_one();
      return;
    }
    v = static_cast<Verdict>(f->verdict);
    owner = f->pid;
  }
  if (signal) wake_cv_.notify_one();
  send(v, p, partial, owner);
}

void Device::send(Verdict v, std::span<std::uint8_t> p, bool partial, std::uint32_t owner) {
  if (v == Verdict::Direct) {
    toDirect(p, partial, owner);
    return;
  }
  if (partial) CompletePartial(p);
  toTunnel(p);
}

void Device::toDirect(std::span<std::uint8_t> p, bool partial, std::uint32_t owner) {
  direct_pkts_.fetch_add(1, std::memory_order_relaxed);
  direct_->InjectOwned(p, partial, owner);
}

void Device::toTunnel(std::span<const std::uint8_t> p) {
  tunnel_pkts_.fetch_add(1, std::memory_order_relaxed);
  bool urgent = Urgent(p);
  std::unique_lock lock(qmu_);
  Ring& r = urgent ? high_ : low_;
  qroom_.wait(lock, [&] { return !r.Full() || closed_.load(); });
  if (closed_.load()) return;
  r.slots[(r.head + r.count) % r.slots.size()].assign(p.begin(), p.end());
  ++r.count;
  lock.unlock();
  qready_.notify_one();
}

// --- owners -----------------------------------------------------------------

void Device::resolveLoop() {
  std::vector<Flow*> batch;
  std::vector<std::uint32_t> pids;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_cv_.wait(lock, [&] { return wake_ || closed_.load(); });
      if (closed_.load()) return;
      wake_ = false;
      batch.swap(waiting_);
    }
    owners(batch, pids);
    for (std::size_t i = 0; i < batch.size() && !closed_.load(); ++i) settle(batch[i], pids[i]);
    batch.clear();
  }
}

void Device::owners(const std::vector<Flow*>& batch, std::vector<std::uint32_t>& pids) {
  pids.assign(batch.size(), 0);
  bool tcp = false, udp = false;
  for (Flow* f : batch) (f->key.proto == kTCP ? tcp : udp) = true;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && ctx_->WaitFor(kSecondPass)) return;
    cfg_.owners->Refresh(tcp, udp);
    bool all = true;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (pids[i] != 0) continue;
      const FlowKey& k = batch[i]->key;  // fixed once the flow exists
      pids[i] = cfg_.owners->Owner(k.proto, AP(k.src, k.sport), AP(k.dst, k.dport));
      if (pids[i] == 0) all = false;
    }
    if (all) return;
  }
}

void Device::settle(Flow* f, std::uint32_t pid) {
  const FlowKey& k = f->key;
  bool tunnel = pid != 0 && IsPublic(k.dst) && cfg_.picked(pid, f->born);
  (tunnel ? tunnel_flows_ : direct_flows_).fetch_add(1, std::memory_order_relaxed);
  if (pid == 0) unowned_.fetch_add(1, std::memory_order_relaxed);
  Verdict v = tunnel ? Verdict::Tunnel : Verdict::Direct;
  std::vector<std::vector<std::uint8_t>> out;
  std::unique_lock lock(mu_);
  f->verdict = static_cast<std::uint8_t>(v);
  f->picked = tunnel;
  f->pid = pid;
  f->state = FlowState::Draining;
  for (;;) {
    if (f->queue.empty()) {
      f->state = FlowState::Settled;
      return;
    }
    out.swap(f->queue);
    lock.unlock();
    for (auto& p : out) send(v, p, false, pid);
    lock.lock();
    flows_.Recycle(out);
  }
}

// --- janitor ----------------------------------------------------------------

void Device::janitor() {
  while (clock_.Sleep(*ctx_, kJanitorEvery)) {
    std::lock_guard lock(mu_);
    flows_.Prune(clock_.Now(), false);
  }
}

// --- echo -------------------------------------------------------------------

void Device::echo(std::span<const std::uint8_t> p, const IPHdr& h) {
  const std::uint8_t* icmp = p.data() + h.hlen;
  if (!h.first || h.more || h.total - h.hlen < 8 || icmp[0] != 8 || icmp[1] != 0 || !IsPublic(h.dst)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    std::lock_guard lock(emu_);
    if (echoes_ >= kEchoSlots || closed_.load()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ++echoes_;
  }
  direct_pkts_.fetch_add(1, std::memory_order_relaxed);
  std::uint16_t id = Get16(icmp + 4), seq = Get16(icmp + 6);
  std::vector<std::uint8_t> payload(icmp + 8, p.data() + h.total);
  StartDetached([this, src = h.src, dst = h.dst, ttl = h.ttl, id, seq, payload = std::move(payload)] {
    auto [ctx, cancel] = Context::WithTimeout(ctx_, kEchoTimeout);
    auto got = cfg_.dialer->Echo(*ctx, IPAddr::V4(dst), ttl, payload);
    cancel();
    if (got) {
      std::vector<std::uint8_t> reply;
      EchoReply(dst, src, id, seq, *got, reply);
      write(reply);
    }
    std::lock_guard lock(emu_);
    --echoes_;
    eidle_.notify_all();
  });
}

// --- the adapter side -------------------------------------------------------

std::size_t Device::directQueue() const { return queues_ >= 2 ? 1 : 0; }

void Device::write(std::span<const std::uint8_t> p, bool partial, std::size_t q) {
  std::shared_lock lock(write_mu_);
  if (closed_.load()) return;
  Result<void> r;
  std::span<std::uint8_t> one(const_cast<std::uint8_t*>(p.data()), p.size());
  if (tq_ && q > 0) {
    if (partial) {
      r = tq_->WritePartialQueue(q, p);
    } else if (auto w = tq_->WriteQueue(q, wg::Buffers(&one, 1), 0); !w) {
      r = Fail(w.error());
    }
  } else if (partial) {
    r = partial_->WritePartial(p);
  } else if (auto w = inner_->Write(wg::Buffers(&one, 1), 0); !w) {
    r = Fail(w.error());
  }
  if (!r && !r.error().Is(Errc::Closed)) cfg_.log.Debug("split: write to the interface", {{"error", r.error()}});
}

void Device::countReply(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || p[9] != kUDP) return;
  IPHdr h;
  if (!ParseIPv4(p, h) || !h.first) return;
  std::lock_guard lock(mu_);
  if (Flow* f = flows_.Find(FlowKey{kUDP, h.dst, h.src, h.dport, h.sport})) ++f->replies;
}

Result<std::size_t> Device::Write(wg::Buffers bufs, std::size_t offset) {
  for (const auto& b : bufs)
    if (offset < b.size()) countReply(b.subspan(offset));
  std::shared_lock lock(write_mu_);
  return inner_->Write(bufs, offset);
}

Result<std::size_t> Device::Read(wg::Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) {
  std::size_t n = std::min(bufs.size(), sizes.size());
  if (n == 0) return 0;
  auto fill = [&](Ring& r, std::size_t i) {
    const auto& pkt = r.slots[r.head];
    std::size_t copied = 0;
    if (offset < bufs[i].size()) {
      copied = std::min(pkt.size(), bufs[i].size() - offset);
      std::memcpy(bufs[i].data() + offset, pkt.data(), copied);
    }
    sizes[i] = copied;
    r.head = (r.head + 1) % r.slots.size();
    --r.count;
  };
  std::unique_lock lock(qmu_);
  qready_.wait(lock, [&] { return high_.count || low_.count || read_end_; });
  if (!high_.count && !low_.count) {
    if (read_err_.Empty()) return Fail(Errc::Closed, "split: device closed");
    return Fail(read_err_);
  }
  std::size_t filled = 0;
  while (filled < n && (high_.count || low_.count)) {
    fill(high_.count ? high_ : low_, filled);
    ++filled;
  }
  lock.unlock();
  qroom_.notify_all();
  return filled;
}

Result<void> Device::Close() {
  std::lock_guard once(close_mu_);
  if (close_done_) return Ok();
  close_done_ = true;
  {
    // Wake whoever waits on the flow table's or the queues' locks.
    std::lock_guard a(mu_);
    std::lock_guard b(qmu_);
    closed_.store(true);
  }
  wake_cv_.notify_all();
  qroom_.notify_all();
  cancel_();
  Result<void> err;
  {
    std::unique_lock lock(write_mu_);
    err = inner_->Close();
  }
  auto join = [](std::thread& t) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  };
  join(resolver_);
  join(janitor_);
  for (auto& t : readers_) join(t);
  if (direct_) direct_->Close();
  return err;
}

}  // namespace velmo::split
