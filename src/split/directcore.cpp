#include "split/directcore.h"

#include <algorithm>

#include "base/strings.h"

namespace velmo::split {

CoreConfig CoreConfigOf(const StackConfig& cfg, std::uint16_t port) {
  return CoreConfig{.nat = NatConfig{.self = cfg.self.As4(),
                                     .port = port,
                                     .pool = cfg.pool.Masked().Addr().As4(),
                                     .pool_size = std::uint32_t{1} << (32 - cfg.pool.Bits()),
                                     .max_entries = cfg.max_tcp,
                                     .mss = cfg.mss},
                    .max_udp = cfg.max_udp,
                    .max_udp_busy = std::max(cfg.max_udp, cfg.max_udp_busy),
                    .udp_busy = cfg.udp_busy,
                    .max_pending = cfg.max_pending,
                    .max_pending_owner = std::max<std::size_t>(1, cfg.max_pending / 4),
                    .max_pending_to = std::max<std::size_t>(1, cfg.max_pending / 16),
                    .dial_limit = cfg.dial_limit};
}
namespace {

std::uint64_t PoolKey(std::uint32_t a, std::uint16_t p) { return std::uint64_t{a} << 16 | p; }

NatConfig UDPTable(const CoreConfig& c) {
  return NatConfig{.self = c.nat.self, .port = c.nat.port, .pool = c.nat.pool, .pool_size = c.nat.pool_size,
                   .max_entries = std::max(c.max_udp, c.max_udp_busy)};
}

}  // namespace

DirectCore::DirectCore(const CoreConfig& cfg, const Clock& clock, Dialer& dialer, ContextPtr ctx, Logger log,
                       Waits* waits)
    : cfg_(cfg),
      clock_(clock),
      dialer_(dialer),
      ctx_(std::move(ctx)),
      log_(std::move(log)),
      waits_(waits),
      tcp_(cfg.nat, clock),
      udp_(UDPTable(cfg), clock),
      frags_(clock) {}

NatVerdict DirectCore::TCP(std::span<std::uint8_t> p, bool partial, Out& out, std::uint32_t owner) {
  if (IPHdr h; ParseIPv4(p, h) && h.proto == kTCP && h.first && h.rst && !InPool(h.dst))
    ProgramReset(FlowKey{kTCP, h.src, h.dst, h.sport, h.dport});
  std::optional<PoolPair> replaced;
  NatVerdict v = Translate(tcp_, p, partial, &replaced);
  // A connection dialled for the old pair and not yet accepted is not wanted.
  if (replaced) waiting_.erase(PoolKey(replaced->addr, replaced->port));
  if (v == NatVerdict::Reset) Reset(p, out);
  if (v == NatVerdict::Opening) Open(p, partial, out, owner);
  return v;
}

void DirectCore::ProgramReset(const FlowKey& k) {
  NatTable::Entry* e = tcp_.Find(k);
  if (!e) return;
  if (auto it = dials_.find(k); it != dials_.end()) {
    EndDial(it).s.ResetOnClose();
    tcp_.Remove(k);  // the reset then has no entry: dropped
    return;
  }
  auto w = waiting_.find(PoolKey(e->paddr, e->pport));
  if (w == waiting_.end() || !(w->second.key == k)) return;  // accepted: its splice sees the reset
  w->second.s.ResetOnClose();
  waiting_.erase(w);
  tcp_.End(*e);
}

void DirectCore::Reset(std::span<const std::uint8_t> p, Out& out) {
  std::vector<std::uint8_t> r;
  if (TCPResetFor(p, r)) out.push_back(std::move(r));
}

DirectCore::Dial& DirectCore::EndDial(std::unordered_map<FlowKey, std::unique_ptr<Dial>, FlowKeyHash>::iterator it) {
  Dial& d = *dead_dials_.emplace_back(std::move(it->second));
  dials_.erase(it);
  changed_ = true;
  if (waits_) waits_->Remove(d);
  if (auto c = by_owner_.find(d.owner); c != by_owner_.end() && --c->second == 0) by_owner_.erase(c);
  if (auto c = by_to_.find(PoolKey(d.key.dst, d.key.dport)); c != by_to_.end() && --c->second == 0) by_to_.erase(c);
  return d;
}

void DirectCore::Open(std::span<const std::uint8_t> p, bool partial, Out& out, std::uint32_t owner) {
  IPHdr h;
  ParseIPv4(p, h);
  FlowKey k{kTCP, h.src, h.dst, h.sport, h.dport};
  if (auto it = dials_.find(k); it != dials_.end()) {
    // A SYN again while the dial is under way: the latest one goes on once
    // it stands (a program that gave up and connected again has a new
    // sequence number).
    std::vector<std::uint8_t>& syn = it->second->syn;
    syn.assign(p.begin(), p.end());
    if (partial) CompletePartial(syn);
    return;
  }
  began_ = true;
  auto held = [](const auto& m, auto key) {
    auto it = m.find(key);
    return it == m.end() ? std::size_t{0} : it->second;
  };
  if (dials_.size() >= cfg_.max_pending || held(by_owner_, owner) >= cfg_.max_pending_owner ||
      held(by_to_, PoolKey(h.dst, h.dport)) >= cfg_.max_pending_to) {
    tcp_.Remove(k);
    return;
  }
  AddrPort to(IPAddr::V4(h.dst), h.dport);
  auto s = dialer_.StartTCP(to);
  if (!s) {
    log_.Debug("split: direct tcp", {{"to", to}, {"error", s.error()}});
    tcp_.Remove(k);
    Reset(p, out);
    return;
  }
  auto d = std::make_unique<Dial>();
  d->key = k;
  d->s = std::move(*s);
  d->owner = owner;
  d->deadline = clock_.Now() + cfg_.dial_limit;
  d->syn.assign(p.begin(), p.end());
  if (partial) CompletePartial(d->syn);  // held, then written as any other packet
  if (NatTable::Entry* e = tcp_.Find(k)) e->pinned = true;
  Dial& added = *dials_.emplace(k, std::move(d)).first->second;
  ++by_owner_[owner];
  ++by_to_[PoolKey(h.dst, h.dport)];
  changed_ = true;
  if (waits_) waits_->Add(added);
}

void DirectCore::DialDone(const FlowKey& k, const Result<void>& r, Out& out) {
  auto it = dials_.find(k);
  if (it == dials_.end()) return;
  Dial& d = EndDial(it);
  NatTable::Entry* e = tcp_.Find(k);
  if (!r || !e) {
    AddrPort to(IPAddr::V4(k.dst), k.dport);
    if (!r) log_.Debug("split: direct tcp", {{"to", to}, {"error", r.error()}});
    tcp_.Remove(k);
    Reset(d.syn, out);
    return;
  }
  e->ready = true;
  waiting_[PoolKey(e->paddr, e->pport)] = Waiting{k, std::move(d.s), clock_.Now() + cfg_.dial_limit};
  if (Translate(tcp_, d.syn) == NatVerdict::Toward) out.push_back(std::move(d.syn));
}

std::optional<DirectCore::Accepted> DirectCore::Accept(std::uint32_t paddr, std::uint16_t pport) {
  auto it = waiting_.find(PoolKey(paddr, pport));
  if (it == waiting_.end()) return std::nullopt;
  Accepted a{it->second.key, PoolPair{paddr, pport}, std::move(it->second.s)};
  waiting_.erase(it);
  return a;
}

void DirectCore::Ended(const FlowKey& k, const PoolPair& pool) {
  if (NatTable::Entry* e = tcp_.Find(k); e && PoolPair{e->paddr, e->pport} == pool) tcp_.End(*e);
}

DirectCore::Relay* DirectCore::UDP(std::span<const std::uint8_t> p, const IPHdr& h,
                                   std::span<const std::uint8_t>& payload, std::span<const std::uint8_t>* undialled) {
  std::span<const std::uint8_t> pkt = p;
  IPHdr w = h;
  if (!h.first || h.more) {
    if (!frags_.Add(p, h, whole_) || !ParseIPv4(whole_, w)) return nullptr;
    pkt = whole_;
  }
  if (w.proto != kUDP || w.total < w.hlen + 8u) return nullptr;
  FlowKey k{kUDP, w.src, w.dst, w.sport, w.dport};
  payload = pkt.subspan(w.hlen + 8u, std::size_t{w.total} - w.hlen - 8u);
  auto it = relays_.find(k);
  if (it != relays_.end()) {
    // A relay bound to an adapter or address the dialer no longer leaves
    // by would send into nothing for as long as the flow keeps sending.
    if (it->second->epoch == dialer_.AdapterEpoch()) {
      udp_.Find(k);  // activity
      return it->second.get();
    }
    if (!undialled) return Redial(k);
    EndRelay(k);
  }
  if (undialled) {
    *undialled = pkt;
    return nullptr;
  }
  return DialRelay(k);
}

DirectCore::Relay* DirectCore::Redial(const FlowKey& k) {
  EndRelay(k);
  return DialRelay(k);
}

void DirectCore::EndRelay(const FlowKey& k) {
  Retire(k);
  udp_.Remove(k);
}

DirectCore::Relay* DirectCore::DialRelay(const FlowKey& k) {
  // A failed dial keeps nothing: the flow's next datagram dials again.
  AddrPort to(IPAddr::V4(k.dst), k.dport);
  const std::uint64_t epoch = dialer_.AdapterEpoch();
  auto s = dialer_.DialUDP(*ctx_, to);
  if (!s) {
    log_.Debug("split: direct udp", {{"to", to}, {"error", s.error()}});
    return nullptr;
  }
  return Install(k, std::move(*s), epoch);
}

DirectCore::Relay* DirectCore::Install(const FlowKey& k, Socket s, std::uint64_t epoch) {
  if (Relay* r = FindRelay(k)) return r;
  // Beyond max_udp the relay quiet the longest makes room, so a new flow (a
  // DNS query among them) is never refused for relays that idle; one that
  // carried a datagram lately stays (a burst of new flows would end the
  // relays of its first ones before their answers came), up to the hard
  // bound.
  if (udp_.Size() >= cfg_.max_udp) {
    const NatTable::Entry* oldest = udp_.Oldest();
    if (oldest && (udp_.Size() >= udp_.Capacity() || clock_.Now() - oldest->last >= cfg_.udp_busy)) {
      FlowKey old = oldest->orig;
      Retire(old);
      udp_.Remove(old);
      evicted_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  bool created = false;
  if (!udp_.Add(k, &created)) return nullptr;
  auto r = std::make_unique<Relay>();
  r->key = k;
  r->s = std::move(s);
  r->epoch = epoch;
  changed_ = true;
  Relay* added = relays_.emplace(k, std::move(r)).first->second.get();
  if (waits_) waits_->Add(*added);
  return added;
}

bool DirectCore::Answer(const Relay& r, std::span<const std::uint8_t> payload, Out& out) {
  if (r.gone || !udp_.Find(r.key)) return false;
  std::vector<std::uint8_t> pkt;
  if (UDPPacket(r.key.dst, r.key.dport, r.key.src, r.key.sport, ipid_++, payload, pkt)) out.push_back(std::move(pkt));
  return true;
}

void DirectCore::Retire(const FlowKey& k) {
  auto it = relays_.find(k);
  if (it == relays_.end()) return;
  Relay& r = *dead_.emplace_back(std::move(it->second));
  relays_.erase(it);
  r.gone = true;
  changed_ = true;
  if (waits_) waits_->Remove(r);
}

void DirectCore::Tick(Out& out) {
  MonoTime now = clock_.Now();
  std::vector<FlowKey> late;
  for (auto& [k, d] : dials_)
    if (now >= d->deadline) late.push_back(k);
  for (const FlowKey& k : late) {
    AddrPort to(IPAddr::V4(k.dst), k.dport);
    DialDone(k, Fail(Errc::Timeout, Cat("dial tcp4 ", to, ": timed out")), out);
  }
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    // Only the translation of this pair: the flow may stand on a new one.
    auto paddr = static_cast<std::uint32_t>(it->first >> 16);
    auto pport = static_cast<std::uint16_t>(it->first & 0xffff);
    if (NatTable::Entry* e = tcp_.Back(kTCP, paddr, pport)) tcp_.Remove(e->orig);
    it->second.s.ResetOnClose();  // the server is not told the connection ended well
    it = waiting_.erase(it);
  }
  tcp_.Prune();
  for (const FlowKey& k : udp_.Prune()) Retire(k);
  // Relays of an adapter left behind end even when their flows are quiet:
  // their sockets hold the old address.
  const std::uint64_t epoch = dialer_.AdapterEpoch();
  std::vector<FlowKey> stale;
  for (const auto& [k, r] : relays_)
    if (r->epoch != epoch) stale.push_back(k);
  for (const FlowKey& k : stale) EndRelay(k);
  frags_.Expire();
}

void DirectCore::Clear() {
  dials_.clear();
  by_owner_.clear();
  by_to_.clear();
  waiting_.clear();
  relays_.clear();
  dead_dials_.clear();
  dead_.clear();
}

}  // namespace velmo::split
