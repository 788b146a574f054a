#include "wg/device.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "base/strings.h"

namespace velmo::wg {

// Collects consecutive datagrams to one destination and sends them as one
// batch.
class Batcher {
 public:
  Batcher(Bind& bind, std::size_t max) : Batcher(bind, max, own_) {}
  // Keeps the spans in storage that outlives this batcher.
  Batcher(Bind& bind, std::size_t max, std::vector<std::span<std::uint8_t>>& storage)
      : bind_(bind), max_(std::max<std::size_t>(max, 1)), spans_(storage) {
    spans_.clear();
    spans_.reserve(max_);
  }
  Result<void> Add(std::span<std::uint8_t> d, const AddrPort& to) {
    Result<void> r;
    if (!spans_.empty() && (to != to_ || spans_.size() >= max_)) r = Flush();
    to_ = to;
    spans_.push_back(d);
    return r;
  }
  Result<void> Flush() {
    if (spans_.empty()) return Ok();
    auto r = bind_.Send(Buffers(spans_.data(), spans_.size()), Endpoint(to_));
    spans_.clear();
    return r;
  }

 private:
  Bind& bind_;
  std::size_t max_;
  std::vector<std::span<std::uint8_t>> own_;
  std::vector<std::span<std::uint8_t>>& spans_;
  AddrPort to_;
};

namespace {

MonoTime Now() { return std::chrono::steady_clock::now(); }

// Small batches on an idle lane are handled by the reader itself.
constexpr std::size_t kInlineMax = 4;
// Packets up to this size (games, voice, acknowledgements) are hurried past
// the batches in flight on a busy lane.
constexpr std::size_t kSmallPacket = 512;
// A received datagram this small may carry such a packet (the data message
// adds a header, padding and the tag).
constexpr std::size_t kSmallDatagram = kSmallPacket + 64;
// A received small packet goes ahead only on a flow known to be light: one
// whose packets written lately were small (within kLightMemory) and none
// large (within kBulkMemory). Any other flow's earlier packets may still be
// in flight, not yet decrypted; a new flow's first packets wait their turn.
constexpr std::chrono::milliseconds kBulkMemory{100};
constexpr std::chrono::milliseconds kLightMemory{1000};

// The TUN device's queue (TunQueues) through which light flows' packets are
// written, and so read: their outgoing packets never wait in the system's
// queue behind a bulk flow's, which fills queue 0. A flow is light here
// when it carried no large packet either way within kBulkMemory.
constexpr std::size_t kLightQueue = 1;

// A buffer big enough for any IP packet with the core's room around it.
constexpr std::size_t kPacketBuffer = kHeadroom + kMaxPacket + kTailroom;
// Batches in flight per lane.
constexpr std::size_t kLaneBatches = 8;
// How long a reader waits for a free batch before it spills (device_lane.h):
// about what a small packet may wait in the kernel's queue behind bulk.
constexpr std::chrono::microseconds kSpillWait{200};

}  // namespace

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceLogger log, std::size_t workers)
    : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(log)) {
  if (auto m = tun_->MTU(); m && *m > 0) core_.SetMTU(static_cast<std::size_t>(*m));
  if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  workers_ = std::make_unique<LaneWorkers>(workers, [this](Lane& l, LaneBatch& b) { Process(l, b, Now()); });
  out_lane_ = std::make_unique<Lane>(true, kLaneBatches, std::max<std::size_t>(tun_->BatchSize(), 1), kPacketBuffer);
  // Before any reader starts: the readers note bulk only when there is a
  // light queue to keep it out of.
  if (auto* tq = dynamic_cast<TunQueues*>(tun_.get()))
    if (auto n = tq->AttachQueues(kLightQueue + 1); n && *n > kLightQueue) {
      tq_ = tq;
      light_lane_ = std::make_unique<Lane>(true, kLaneBatches, std::max<std::size_t>(tun_->BatchSize(), 1), kPacketBuffer);
    }
  // A bind that reads ahead lets a light flow's small packets pass the
  // bulk it read before them; another keeps its order.
  (void)bind_->SetAhead({.max_size = kSmallDatagram,
                         .light = [this](std::span<const std::uint8_t> d, const Endpoint&) { return LightAhead(d); }});
  tun_reader_ = std::thread([this] { TunReader(0, *out_lane_); });
  tun_sender_ = std::thread([this] { TunSender(*out_lane_); });
  if (light_lane_) {
    light_reader_ = std::thread([this] { TunReader(kLightQueue, *light_lane_); });
    light_sender_ = std::thread([this] { TunSender(*light_lane_); });
  }
  timer_ = std::thread([this] { TimerLoop(); });
  tun_->Events([this](const TunEvent& e) {
    std::lock_guard lk(ev_mu_);
    events_.push_back(e);
    ev_cv_.notify_all();
  });
}

Device::~Device() { Close(); }

void Device::LogError(std::string_view s) const {
  if (log_.error) log_.error(s);
}
void Device::LogVerbose(std::string_view s) const {
  if (log_.verbose) log_.verbose(s);
}

void Device::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lk(ev_mu_);
    ev_cv_.notify_all();
  }
  tun_->Events(nullptr);
  if (timer_.joinable()) timer_.join();
  std::lock_guard lk(cfg_mu_);
  up_ = false;
  (void)tun_->Close();
  CloseBindLocked();
  (void)bind_->SetAhead({});  // the bind may outlive the device
  for (std::thread* t : {&tun_reader_, &tun_sender_, &light_reader_, &light_sender_})
    if (t->joinable()) t->join();
  workers_.reset();
  LogVerbose("device closed");
}

// ---- up and down -------------------------------------------------------------

Result<void> Device::Up() {
  std::lock_guard lk(cfg_mu_);
  return UpLocked();
}

Result<void> Device::Down() {
  std::lock_guard lk(cfg_mu_);
  DownLocked();
  return Ok();
}

Result<void> Device::UpLocked() {
  if (closed_) return Fail(Errc::Closed, "device closed");
  if (up_) return Ok();
  if (auto r = OpenBindLocked(listen_port_); !r) return r;
  up_ = true;
  {
    std::lock_guard lk(ev_mu_);
    timer_kick_ = true;
    ev_cv_.notify_all();
  }
  LogVerbose("device up");
  return Ok();
}

void Device::DownLocked() {
  if (!up_) return;
  up_ = false;
  CloseBindLocked();
  LogVerbose("device down");
}

Result<void> Device::OpenBindLocked(std::uint16_t port) {
  if (bind_open_) CloseBindLocked();
  auto opened = bind_->Open(port);
  if (!opened) return Fail(Cat("listen on port ", port), opened.error());
  bind_open_ = true;
  bound_port_ = opened->port;
  std::size_t per = std::max<std::size_t>(bind_->BatchSize(), 1);
  for (auto& fn : opened->receivers) {
    auto r = std::make_unique<RecvLane>();
    r->lane = std::make_unique<Lane>(false, kLaneBatches, per, kMaxPacket);
    Lane* lane = r->lane.get();
    r->reader = std::thread([this, fn = std::move(fn), lane] { Receiver(fn, *lane); });
    r->writer = std::thread([this, lane] { TunWriter(*lane); });
    receivers_.push_back(std::move(r));
  }
  LogVerbose(Cat("listening on port ", bound_port_));
  return Ok();
}

void Device::CloseBindLocked() {
  (void)bind_->Close();
  for (auto& r : receivers_) {
    if (r->reader.joinable()) r->reader.join();
    if (r->writer.joinable()) r->writer.join();
  }
  receivers_.clear();
  bind_open_ = false;
  bound_port_ = 0;
}

// ---- configuration -----------------------------------------------------------

void Device::RemovePeerLocked(const Key& k) {
  if (auto st = core_.Peer(k)) totals_.Retire(k, ByteCounts{st->rx_bytes, st->tx_bytes});
  core_.RemovePeer(k);
  preshared_.erase(k);
}

Result<void> Device::Apply(const DeviceChange& c) {
  std::lock_guard lk(cfg_mu_);
  if (closed_) return Fail(Errc::Closed, "device closed");
  // Checks first: what would fail later is refused before anything changes.
  if (c.obfuscation)
    if (auto r = c.obfuscation->Validate(); !r) return Fail("obfuscation", r.error());
  for (std::size_t i = 0; i < c.peers.size(); ++i)
    if (IsZero(c.peers[i].public_key)) return Fail(Errc::Invalid, Cat("peer ", i + 1, ": public key is zero"));

  // The steps that can fail, each undone when a later one fails.
  std::uint32_t old_mark = fwmark_;
  if (c.fwmark && *c.fwmark != fwmark_) {
    if (auto r = bind_->SetMark(*c.fwmark); !r) return Fail("fwmark", r.error());
    fwmark_ = *c.fwmark;
  }
  if (c.listen_port && *c.listen_port != listen_port_) {
    if (up_) {
      std::uint16_t old = listen_port_;
      if (auto r = OpenBindLocked(*c.listen_port); !r) {
        if (auto back = OpenBindLocked(old); !back) LogError(Cat("reopen port ", old, ": ", back.error().Text()));
        if (fwmark_ != old_mark) {
          if (auto m = bind_->SetMark(old_mark); !m) LogError(Cat("fwmark back: ", m.error().Text()));
          fwmark_ = old_mark;
        }
        return r;
      }
    }
    listen_port_ = *c.listen_port;
  }

  // Nothing below fails.
  if (c.obfuscation) (void)core_.SetObfuscation(*c.obfuscation);

  // The key in force given again changes nothing (sessions stay).
  bool same_key = c.private_key && private_key_ && KeysEqual(*c.private_key, *private_key_);
  if (c.private_key && !same_key) {
    bool zero = IsZero(*c.private_key);
    core_.SetPrivateKey(*c.private_key);
    if (zero) {
      private_key_.reset();
    } else {
      private_key_ = *c.private_key;
      // A peer with our own public key can never be talked to.
      Key pub = core_.PublicKey();
      if (core_.FindPeer(pub)) RemovePeerLocked(pub);
    }
  }
  std::optional<Key> own;
  if (private_key_) own = core_.PublicKey();

  if (c.replace_peers) {
    std::set<Key> listed;
    for (auto& p : c.peers)
      if (!p.remove) listed.insert(p.public_key);
    for (auto& st : core_.Peers())
      if (!listed.count(st.public_key)) RemovePeerLocked(st.public_key);
  }

  std::set<Key> reset;  // peers given fresh settings by this change
  for (auto& p : c.peers) {
    if (own && KeysEqual(*own, p.public_key)) continue;
    auto id = core_.FindPeer(p.public_key);
    if (p.remove) {
      if (id) RemovePeerLocked(p.public_key);
      continue;
    }
    if (p.update_only && !id) continue;
    Duration old_keepalive{0};
    AddrPort old_endpoint;
    if (id)
      if (auto st = core_.Peer(p.public_key)) {
        old_keepalive = st->persistent_keepalive;
        old_endpoint = st->endpoint;
      }
    bool fresh = !id || (c.replace_peers && !reset.count(p.public_key));
    if (fresh) {
      reset.insert(p.public_key);
      PeerConfig cfg;
      cfg.public_key = p.public_key;
      if (p.preshared_key) cfg.preshared_key = *p.preshared_key;
      if (p.endpoint) cfg.endpoint = *p.endpoint;
      cfg.persistent_keepalive = std::chrono::seconds(p.persistent_keepalive.value_or(0));
      cfg.allowed_ips = p.allowed_ips;
      auto r = core_.UpsertPeer(cfg);
      if (!r) {
        LogError(Cat("peer: ", r.error().Text()));
        continue;
      }
      id = *r;
      if (p.preshared_key && !IsZero(*p.preshared_key))
        preshared_[p.public_key] = *p.preshared_key;
      else
        preshared_.erase(p.public_key);
    } else {
      if (p.preshared_key) {
        (void)core_.SetPresharedKey(p.public_key, *p.preshared_key);
        if (IsZero(*p.preshared_key))
          preshared_.erase(p.public_key);
        else
          preshared_[p.public_key] = *p.preshared_key;
      }
      if (p.endpoint) (void)core_.SetEndpoint(p.public_key, *p.endpoint);
      if (p.persistent_keepalive)
        (void)core_.SetPersistentKeepalive(p.public_key, std::chrono::seconds(*p.persistent_keepalive));
      if (p.replace_allowed_ips)
        (void)core_.SetAllowedIPs(p.public_key, p.allowed_ips);
      else if (!p.allowed_ips.empty())
        (void)core_.AddAllowedIPs(p.public_key, p.allowed_ips);
    }
    // Persistent keepalive switched on: the first keepalive goes out now.
    if (p.persistent_keepalive && *p.persistent_keepalive > 0 && old_keepalive.count() == 0) KeepaliveNow(*id);
    // A handshake that got no answer at the old endpoint tries the new one now.
    if (p.endpoint && old_endpoint.IsValid() && *p.endpoint != old_endpoint) EndpointMovedNow(*id);
  }
  return Ok();
}

Result<DeviceView> Device::View() {
  std::lock_guard lk(cfg_mu_);
  if (closed_) return Fail(Errc::Closed, "device closed");
  DeviceView v;
  v.private_key = private_key_;
  v.listen_port = bind_open_ ? bound_port_ : listen_port_;
  v.fwmark = fwmark_;
  v.obfuscation = core_.GetObfuscation();
  v.drops = core_.Drops();
  for (auto& st : core_.Peers()) {
    PeerView p;
    p.public_key = st.public_key;
    if (auto it = preshared_.find(st.public_key); it != preshared_.end()) p.preshared_key = it->second;
    p.endpoint = st.endpoint;
    p.last_handshake = st.last_handshake;
    ByteCounts n = totals_.Total(st.public_key, ByteCounts{st.rx_bytes, st.tx_bytes});
    p.rx_bytes = n.rx;
    p.tx_bytes = n.tx;
    p.persistent_keepalive =
        static_cast<std::uint16_t>(std::chrono::duration_cast<std::chrono::seconds>(st.persistent_keepalive).count());
    p.allowed_ips = std::move(st.allowed_ips);
    v.peers.push_back(std::move(p));
  }
  return v;
}

// ---- data path -----------------------------------------------------------------

void Device::SendOutput(const Output& out) {
  if (out.Empty() || !up_) return;
  // One per thread, so that its storage is kept from call to call.
  thread_local std::vector<std::span<std::uint8_t>> spans;
  Batcher b(*bind_, bind_->BatchSize(), spans);
  for (const auto& d : out) {
    if (!d.to.IsValid()) continue;
    // The datagram belongs to this thread's Output; the bind may mark it.
    auto* p = const_cast<std::uint8_t*>(d.bytes.data());
    if (auto r = b.Add(std::span<std::uint8_t>(p, d.bytes.size()), d.to); !r) LogVerbose(Cat("send: ", r.error().Text()));
  }
  if (auto r = b.Flush(); !r) LogVerbose(Cat("send: ", r.error().Text()));
}

void Device::TunReader(std::size_t q, Lane& lane) {
  Batcher data(*bind_, bind_->BatchSize());
  std::vector<std::size_t> urgent;
  Output urgent_out;
  for (;;) {
    bool spill = false;
    LaneBatch* b = lane.Take(kSpillWait, &spill);
    if (!b) break;
    auto n = q == 0 ? tun_->Read(Buffers(b->bufs.data(), b->bufs.size()), b->sizes, kHeadroom)
                    : tq_->ReadQueue(q, Buffers(b->bufs.data(), b->bufs.size()), b->sizes, {}, kHeadroom);
    if (!n) {
      lane.Give(b);
      if (!closed_ && !n.error().Is(Errc::Closed)) {
        LogError(Cat("tun read: ", n.error().Text()));
        tun_failed_ = true;
      }
      break;
    }
    if (!up_ || *n == 0) {
      lane.Give(b);
      continue;
    }
    b->n = *n;
    if (tq_) NoteBulkOut(*b);
    std::size_t dropped = spill ? DropLarge(*b, kSmallPacket) : 0;
    if (*n <= kInlineMax && lane.TryInline()) {
      Process(lane, *b, Now());
      HandOut(*b, data);
      lane.Give(b);
      continue;
    }
    if (dropped + Hurry(lane, *b, data, urgent, urgent_out) == *n) {
      lane.Give(b);
      continue;
    }
    lane.Push(b);
    workers_->Post(&lane, b);
  }
  lane.Stop();
}

std::size_t Device::Hurry(Lane& lane, LaneBatch& b, Batcher& data, std::vector<std::size_t>& urgent,
                          Output& out) {
  for (std::size_t i = 0; i < b.n; ++i)
    b.flows[i] = FlowBucket(std::span<const std::uint8_t>(b.bufs[i]).subspan(kHeadroom, b.sizes[i]));
  urgent.clear();
  if (lane.Hurry(b, kSmallPacket, urgent) == 0) return 0;
  MonoTime now = Now();
  out.Clear();
  for (std::size_t i : urgent) {
    Core::Step st = core_.OnPacket(b.bufs[i], kHeadroom, b.sizes[i], now, out);
    if (st.verdict == Core::Verdict::Send)
      if (auto r = data.Add(b.bufs[i].subspan(st.start, st.size), st.to); !r)
        LogVerbose(Cat("send: ", r.error().Text()));
    b.sizes[i] = 0;  // handled: the workers skip it
  }
  if (auto r = data.Flush(); !r) LogVerbose(Cat("send: ", r.error().Text()));
  SendOutput(out);
  return urgent.size();
}

std::size_t Device::DropLarge(LaneBatch& b, std::size_t small) {
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < b.n; ++i)
    if (b.sizes[i] > small) {
      b.sizes[i] = 0;
      core_.NoteDrop(DropReason::Congested);
      ++dropped;
    }
  return dropped;
}

void Device::Process(Lane& lane, LaneBatch& b, MonoTime now) {
  b.out.Clear();
  for (std::size_t i = 0; i < b.n; ++i) {
    Core::Step& st = b.steps[i];
    if (b.sizes[i] == 0) {
      st = Core::Step{};  // empty, or dropped by a wrapper
    } else if (lane.Outbound()) {
      st = core_.OnPacket(b.bufs[i], kHeadroom, b.sizes[i], now, b.out);
    } else if (!b.ready[i]) {
      st = core_.OnDatagram(b.bufs[i].first(b.sizes[i]), b.eps[i].Dst(), now, b.out);
    }
  }
}

void Device::HandOut(LaneBatch& b, Batcher& data) {
  for (std::size_t i = 0; i < b.n; ++i) {
    const Core::Step& st = b.steps[i];
    if (st.verdict != Core::Verdict::Send) continue;
    if (auto r = data.Add(b.bufs[i].subspan(st.start, st.size), st.to); !r) LogVerbose(Cat("send: ", r.error().Text()));
  }
  if (auto r = data.Flush(); !r) LogVerbose(Cat("send: ", r.error().Text()));
  SendOutput(b.out);
}

void Device::NoteBulkOut(const LaneBatch& b) {
  std::int64_t now = 0;  // read once, and only for a batch with large packets
  for (std::size_t i = 0; i < b.n; ++i)
    if (b.sizes[i] > kSmallPacket) {
      if (!now) now = Now().time_since_epoch().count();
      auto packet = std::span<const std::uint8_t>(b.bufs[i]).subspan(kHeadroom, b.sizes[i]);
      bulk_out_[ConnectionBucket(packet)].store(now, std::memory_order_relaxed);
    }
}

void Device::TunSender(Lane& lane) {
  Batcher data(*bind_, bind_->BatchSize());
  while (LaneBatch* b = lane.Next()) {
    HandOut(*b, data);
    lane.Give(b);
  }
}

void Device::Receiver(ReceiveFunc fn, Lane& lane) {
  std::vector<std::span<std::uint8_t>> writes;
  std::vector<std::size_t> urgent;
  Output urgent_out;
  for (;;) {
    bool spill = false;
    LaneBatch* b = lane.Take(kSpillWait, &spill);
    if (!b) break;
    auto n = fn(Buffers(b->bufs.data(), b->bufs.size()), b->sizes, b->eps);
    if (!n) {
      lane.Give(b);
      if (n.error().Is(Errc::Closed) || closed_) break;
      LogVerbose(Cat("receive: ", n.error().Text()));
      continue;
    }
    if (*n == 0) {
      lane.Give(b);
      continue;
    }
    b->n = *n;
    std::fill_n(b->ready.begin(), b->n, 0);
    std::size_t dropped = spill ? DropLarge(*b, kSmallDatagram) : 0;
    if (*n <= kInlineMax && lane.TryInline()) {
      // One clock read for both halves: they are microseconds apart.
      MonoTime now = Now();
      Process(lane, *b, now);
      HandIn(*b, writes, now);
      lane.Give(b);
      continue;
    }
    if (dropped + HurryIn(lane, *b, writes, urgent, urgent_out) == *n) {
      lane.Give(b);
      continue;
    }
    lane.Push(b);
    workers_->Post(&lane, b);
  }
  lane.Stop();
}

std::size_t Device::HurryIn(Lane& lane, LaneBatch& b, std::vector<std::span<std::uint8_t>>& writes,
                            std::vector<std::size_t>& urgent, Output& out) {
  MonoTime now = Now();
  std::size_t handled = 0;
  writes.clear();
  out.Clear();
  for (std::size_t i = 0; i < b.n; ++i) {
    if (b.sizes[i] == 0 || b.sizes[i] > kSmallDatagram) continue;
    Core::Step st = core_.OnDatagram(b.bufs[i].first(b.sizes[i]), b.eps[i].Dst(), now, out);
    if (st.verdict == Core::Verdict::Packet && st.size > 0) {
      // Decrypted; whether it may go ahead is decided below, with the lane.
      b.steps[i] = st;
      b.ready[i] = 1;
      b.flows[i] = FlowBucket(b.bufs[i].subspan(st.start, st.size));
      continue;
    }
    if (st.roamed) LogVerbose(Cat("peer ", st.peer, " moved to ", b.eps[i].DstToString()));
    b.sizes[i] = 0;  // handled: the workers skip it
    ++handled;
  }
  // A packet goes ahead when its flow is light and no packet of the flow
  // that was decrypted here before it is still in the lane or stays in b:
  // a flow turns light when the writer writes its first packets, while the
  // packets after those may still wait in later batches.
  urgent.clear();
  lane.HurryReady(b, [&](std::size_t i) { return LightIn(b.flows[i], now); }, urgent);
  for (std::size_t i : urgent) {
    const Core::Step& st = b.steps[i];
    writes.push_back(b.bufs[i].subspan(st.start, st.size));
    Seen(writes.back(), now);
    if (st.roamed) LogVerbose(Cat("peer ", st.peer, " moved to ", b.eps[i].DstToString()));
    b.sizes[i] = 0;
    b.ready[i] = 0;
    ++handled;
  }
  WriteIn(writes, now);
  SendOutput(out);
  return handled;
}

bool Device::LightIn(std::uint8_t f, MonoTime now) const {
  return light_in_[f].load(std::memory_order_relaxed) > (now - kLightMemory).time_since_epoch().count() &&
         bulk_in_[f].load(std::memory_order_relaxed) <= (now - kBulkMemory).time_since_epoch().count();
}

bool Device::LightAhead(std::span<const std::uint8_t> datagram) const {
  std::array<std::uint8_t, kSmallDatagram> scratch;
  MonoTime now = Now();
  auto packet = core_.Peek(datagram, scratch, now);
  return !packet.empty() && packet.size() <= kSmallPacket && LightIn(FlowBucket(packet), now);
}

void Device::Seen(std::span<const std::uint8_t> packet, MonoTime now) {
  auto& when = packet.size() > kSmallPacket ? bulk_in_ : light_in_;
  when[FlowBucket(packet)].store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void Device::HandIn(LaneBatch& b, std::vector<std::span<std::uint8_t>>& writes, MonoTime now) {
  writes.clear();
  for (std::size_t i = 0; i < b.n; ++i) {
    const Core::Step& st = b.steps[i];
    if (st.verdict == Core::Verdict::Packet && st.size > 0) {
      writes.push_back(b.bufs[i].subspan(st.start, st.size));
      Seen(writes.back(), now);
    }
    if (st.roamed) LogVerbose(Cat("peer ", st.peer, " moved to ", b.eps[i].DstToString()));
  }
  WriteIn(writes, now);
  SendOutput(b.out);
}

void Device::WriteIn(std::vector<std::span<std::uint8_t>>& writes, MonoTime now) {
  auto write = [&](std::size_t q, std::vector<std::span<std::uint8_t>>& w) {
    if (w.empty()) return;
    auto r = q == 0 ? tun_->Write(Buffers(w.data(), w.size()), 0) : tq_->WriteQueue(q, Buffers(w.data(), w.size()), 0);
    if (!r && !closed_) LogError(Cat("tun write: ", r.error().Text()));
  };
  if (!tq_ || writes.empty()) return write(0, writes);
  // The flows' large packets of these writes were noted (Seen) before: a
  // flow's packets all go one way, in their order.
  thread_local std::vector<std::span<std::uint8_t>> light;
  light.clear();
  auto bulk_since = (now - kBulkMemory).time_since_epoch().count();
  std::size_t kept = 0;
  for (auto& p : writes) {
    if (p.size() <= kSmallPacket && bulk_in_[FlowBucket(p)].load(std::memory_order_relaxed) <= bulk_since &&
        bulk_out_[ConnectionBucket(p)].load(std::memory_order_relaxed) <= bulk_since)
      light.push_back(p);
    else
      writes[kept++] = p;
  }
  writes.resize(kept);
  write(kLightQueue, light);
  write(0, writes);
}

void Device::TunWriter(Lane& lane) {
  std::vector<std::span<std::uint8_t>> writes;
  while (LaneBatch* b = lane.Next()) {
    HandIn(*b, writes, Now());
    lane.Give(b);
  }
}

void Device::EndpointMovedNow(PeerId id) {
  if (!up_) return;
  Output out;
  core_.EndpointMoved(id, Now(), out);
  SendOutput(out);
}

void Device::KeepaliveNow(PeerId id) {
  if (!up_) return;
  Output out;
  core_.Keepalive(id, Now(), out);
  SendOutput(out);
}

void Device::TimerLoop() {
  Output out;
  for (;;) {
    std::deque<TunEvent> evs;
    {
      std::unique_lock lk(ev_mu_);
      MonoTime now = Now();
      MonoTime next = std::min(core_.NextTimer(now), now + std::chrono::seconds(1));
      ev_cv_.wait_until(lk, next, [&] { return closed_ || !events_.empty() || timer_kick_; });
      if (closed_) return;
      evs.swap(events_);
      timer_kick_ = false;
    }
    for (const TunEvent& e : evs) {
      if (e.mtu > 0) core_.SetMTU(static_cast<std::size_t>(e.mtu));
      if (e.kind == TunEvent::Up) {
        std::lock_guard lk(cfg_mu_);
        if (closed_) return;
        if (auto r = UpLocked(); !r) LogError(Cat("up: ", r.error().Text()));
      } else if (e.kind == TunEvent::Down) {
        std::lock_guard lk(cfg_mu_);
        if (closed_) return;
        DownLocked();
      }
    }
    if (!up_) continue;
    out.Clear();
    core_.OnTimer(Now(), out);
    SendOutput(out);
  }
}

}  // namespace velmo::wg
