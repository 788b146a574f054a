// The Core's configuration, sessions and data path.
#include "wg/core.h"

#include <algorithm>
#include <cstring>

#include "wg/handshake.h"

namespace velmo::wg {

// ---------------------------------------------------------------------------
// Per-thread caches of the data path. Several threads sealing for one peer
// would otherwise all write the same cache lines (reference counts, mutexes)
// for every packet; with these they only read them until something changes.

namespace {

constexpr std::size_t kCacheWays = 4;

struct SnapCacheEntry {
  std::uint64_t uid = 0, version = 0;
  SnapshotPtr snap;
};
struct IndexCacheEntry {
  std::uint64_t uid = 0, version = 0;
  std::uint32_t index = 0;
  std::shared_ptr<Keypair> kp;
  std::shared_ptr<PeerState> peer;
};
struct PeerCacheEntry {
  std::uint64_t uid = 0, gen = 0;
  PeerId peer = kNoPeer;
  std::shared_ptr<Keypair> kp;  // the current session as of gen
  AddrPort endpoint;
};
struct ThreadCaches {
  SnapCacheEntry snaps[kCacheWays];
  IndexCacheEntry indices[kCacheWays];
  PeerCacheEntry peers[kCacheWays];
  unsigned next_snap = 0, next_index = 0, next_peer = 0;
};
thread_local ThreadCaches tls;

// The entry for (uid, peer), refreshed under the peer's mutex when stale.
PeerCacheEntry& PeerCache(std::uint64_t uid, PeerState& p) {
  std::uint64_t gen = p.gen.load(std::memory_order_acquire);
  PeerCacheEntry* e = nullptr;
  for (auto& c : tls.peers)
    if (c.uid == uid && c.peer == p.id) e = &c;
  if (e && e->gen == gen) return *e;
  if (!e) e = &tls.peers[tls.next_peer++ % kCacheWays];
  std::lock_guard lock(p.mu);
  e->uid = uid;
  e->peer = p.id;
  e->gen = p.gen.load(std::memory_order_relaxed);
  e->kp = p.removed ? nullptr : p.current;
  e->endpoint = p.endpoint;
  return *e;
}

}  // namespace

const Snapshot& Core::State::DataSnap() const {
  std::uint64_t v = snap_version.load(std::memory_order_acquire);
  for (auto& c : tls.snaps)
    if (c.uid == uid && c.version == v) return *c.snap;
  SnapCacheEntry* e = nullptr;
  for (auto& c : tls.snaps)
    if (c.uid == uid) e = &c;
  if (!e) e = &tls.snaps[tls.next_snap++ % kCacheWays];
  e->uid = uid;
  e->version = v;
  e->snap = Snap();
  return *e->snap;
}

bool Core::State::LookupCached(std::uint32_t i, Keypair*& kp, PeerState*& peer) const {
  std::uint64_t v = idx_version.load(std::memory_order_acquire);
  for (auto& c : tls.indices) {
    if (c.uid == uid && c.version == v && c.index == i) {
      kp = c.kp.get();
      peer = c.peer.get();
      return kp && peer;
    }
  }
  IndexEntry e;
  if (!Lookup(i, e) || !e.keypair) return false;
  auto p = e.peer.lock();
  if (!p) return false;
  IndexCacheEntry& c = tls.indices[tls.next_index++ % kCacheWays];
  c.uid = uid;
  c.version = v;
  c.index = i;
  c.kp = std::move(e.keypair);
  c.peer = std::move(p);
  kp = c.kp.get();
  peer = c.peer.get();
  return true;
}

Output::Datagram& Output::Add(PeerId peer, const AddrPort& to, std::size_t size) {
  if (n_ == items_.size()) items_.emplace_back();
  Datagram& d = items_[n_++];
  d.peer = peer;
  d.to = to;
  d.bytes.resize(size);
  return d;
}

// ---------------------------------------------------------------------------
// Index table

std::uint32_t Core::State::NewIndex(const std::shared_ptr<PeerState>& p, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(idx_mu);
  for (;;) {
    std::uint32_t i = 0;
    RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&i), sizeof i));
    if (i == 0 || index.contains(i)) continue;
    index.emplace(i, IndexEntry{p, std::move(kp)});
    idx_version.fetch_add(1, std::memory_order_release);
    return i;
  }
}

void Core::State::SetIndexKeypair(std::uint32_t i, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(idx_mu);
  auto it = index.find(i);
  if (it != index.end()) it->second.keypair = std::move(kp);
  idx_version.fetch_add(1, std::memory_order_release);
}

void Core::State::DropIndex(std::uint32_t i) {
  std::unique_lock lock(idx_mu);
  if (index.erase(i)) idx_version.fetch_add(1, std::memory_order_release);
}

bool Core::State::Lookup(std::uint32_t i, IndexEntry& out) const {
  std::shared_lock lock(idx_mu);
  auto it = index.find(i);
  if (it == index.end()) return false;
  out = it->second;
  return true;
}

// ---------------------------------------------------------------------------
// Sessions

std::shared_ptr<Keypair> Core::State::NewKeypair(const std::shared_ptr<PeerState>& p, const SessionKeys& k,
                                                 bool initiator, std::uint32_t local_index,
                                                 std::uint32_t remote_index, MonoTime now) {
  auto kp = std::make_shared<Keypair>();
  kp->keys = k;
  kp->initiator = initiator;
  kp->local_index = local_index;
  kp->remote_index = remote_index;
  kp->created = now;
  kp->confirmed.store(initiator, std::memory_order_relaxed);
  SetIndexKeypair(local_index, kp);
  p->session_derived = now;
  p->has_session = true;
  p->rekey_on_receive_sent.store(false, std::memory_order_relaxed);
  p->last_handshake = wall->Wall();
  return kp;
}

void Core::State::DropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  DropIndex(kp->local_index);
  kp.reset();
}

void Core::State::InstallKeypair(PeerState& p, std::shared_ptr<Keypair> kp) {
  if (kp->initiator) {
    // The initiator uses the new session at once. A session still waiting
    // for confirmation becomes the previous one, the current one is dropped.
    if (p.next) {
      DropKeypair(p.previous);
      p.previous = std::move(p.next);
      DropKeypair(p.current);
    } else {
      DropKeypair(p.previous);
      p.previous = std::move(p.current);
    }
    p.current = std::move(kp);
  } else {
    // The responder waits for the initiator's first message on it.
    DropKeypair(p.next);
    p.next = std::move(kp);
    DropKeypair(p.previous);
  }
  p.Changed();
}

void Core::State::WipeSessions(PeerState& p) {
  DropKeypair(p.current);
  DropKeypair(p.previous);
  DropKeypair(p.next);
  if (p.phase != PeerState::Phase::None) DropIndex(p.hs.local_index);
  p.hs.Wipe();
  p.phase = PeerState::Phase::None;
  p.retrying = false;
  p.has_session = false;
  p.queue.clear();
  p.Changed();
}

std::shared_ptr<Keypair> Core::State::Usable(const PeerState& p, MonoTime now) {
  const auto& kp = p.current;
  if (!kp || now - kp->created >= kRejectAfterTime ||
      kp->send_counter.load(std::memory_order_relaxed) >= kRejectAfterMessages)
    return nullptr;
  return kp;
}

void Core::State::NoteSent(PeerState& p, bool data, MonoTime now) {
  // Stamps are written only when they change much, to keep the cache line
  // of a busy peer quiet.
  if (now - p.last_traversal.Load() > std::chrono::milliseconds(10)) p.last_traversal.Store(now);
  if (p.data_recv_unanswered.IsSet()) p.data_recv_unanswered.Clear();
  if (data) p.data_sent_unanswered.StoreIfUnset(now);
}

void Core::State::NoteReceived(PeerState& p, std::size_t bytes, MonoTime now) {
  p.rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (now - p.last_traversal.Load() > std::chrono::milliseconds(10)) p.last_traversal.Store(now);
  if (p.data_sent_unanswered.IsSet()) p.data_sent_unanswered.Clear();
}

Output::Datagram& Core::State::Emit(PeerState& p, const AddrPort& to, std::size_t size, Output& out, MonoTime) {
  p.tx_bytes.fetch_add(size, std::memory_order_relaxed);
  return out.Add(p.id, to, size);
}

namespace {

// Plaintext is padded with zeros to a multiple of 16, never past the MTU.
std::size_t PaddedLength(std::size_t len, std::size_t mtu) {
  if (len >= mtu && mtu != 0) return len;
  std::size_t padded = (len + 15) & ~std::size_t{15};
  return mtu != 0 ? std::min(padded, mtu) : padded;
}

}  // namespace

bool Core::State::Seal(const Snapshot& s, Keypair& kp, std::uint64_t nonce, std::span<std::uint8_t> buf,
                       std::size_t offset, std::size_t len, std::size_t& start, std::size_t& size) {
  const std::size_t s4 = s.obfs.s4;
  std::size_t padded = PaddedLength(len, s.mtu);
  if (offset < kTransportHeader + s4 || buf.size() < offset + padded + kTagSize) return false;
  std::uint8_t* p = buf.data() + offset;
  if (padded > len) std::memset(p + len, 0, padded - len);
  std::uint8_t* head = p - kTransportHeader;
  WritePrefixAndType(s.obfs, MsgKind::Transport, head - s4);
  StoreLE32(head + msg::kDataReceiver, kp.remote_index);
  StoreLE64(head + msg::kDataCounter, nonce);
  AeadSeal(kp.keys.send, nonce, std::span<const std::uint8_t>(p, padded), {}, p);
  start = offset - kTransportHeader - s4;
  size = s4 + kTransportHeader + padded + kTagSize;
  return true;
}

bool Core::State::SealInto(const Snapshot& s, PeerState& p, std::span<const std::uint8_t> packet, MonoTime now,
                           Output& out) {
  auto kp = Usable(p, now);
  if (!kp || !p.endpoint.IsValid()) return false;
  std::uint64_t nonce = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
  if (nonce >= kRejectAfterMessages) return false;
  const std::size_t offset = s.obfs.s4 + kTransportHeader;
  std::size_t room = offset + PaddedLength(packet.size(), s.mtu) + kTagSize;
  auto& d = Emit(p, p.endpoint, room, out, now);
  if (!packet.empty()) std::memcpy(d.bytes.data() + offset, packet.data(), packet.size());
  std::size_t start = 0, size = 0;
  Seal(s, *kp, nonce, d.bytes, offset, packet.size(), start, size);
  NoteSent(p, !packet.empty(), now);
  return true;
}

void Core::State::Enqueue(PeerState& p, std::span<const std::uint8_t> packet) {
  if (opts.queue_limit == 0) {
    drops.Note(DropReason::QueueFull);
    return;
  }
  while (p.queue.size() >= opts.queue_limit) {  // the oldest give way
    p.queue.pop_front();
    drops.Note(DropReason::QueueFull);
  }
  p.queue.emplace_back(packet.begin(), packet.end());
}

void Core::State::FlushQueue(const Snapshot& s, PeerState& p, MonoTime now, Output& out, bool keepalive_if_empty) {
  if (!Usable(p, now)) return;
  if (p.queue.empty()) {
    if (keepalive_if_empty) SealInto(s, p, {}, now, out);
    return;
  }
  while (!p.queue.empty()) {
    if (!SealInto(s, p, p.queue.front(), now, out)) return;
    p.queue.pop_front();
  }
}

void Core::State::SendKeepalive(const Snapshot& s, PeerState& p, MonoTime now, Output& out) {
  if (SealInto(s, p, {}, now, out)) return;
  // No session: a handshake comes first, and its completion sends the
  // keepalive (the queue being empty).
  MaybeInitiate(s, p, now, out);
}

// ---------------------------------------------------------------------------
// Data path

namespace {

struct IpInfo {
  int version = 0;
  const std::uint8_t* src = nullptr;
  const std::uint8_t* dst = nullptr;
  std::size_t total = 0;  // length from the header
};

IpInfo ParseIp(const std::uint8_t* p, std::size_t len) {
  IpInfo ip;
  if (len < 1) return ip;
  int v = p[0] >> 4;
  if (v == 4 && len >= 20) {
    ip.version = 4;
    ip.src = p + 12;
    ip.dst = p + 16;
    ip.total = std::size_t(p[2]) << 8 | p[3];
  } else if (v == 6 && len >= 40) {
    ip.version = 6;
    ip.src = p + 8;
    ip.dst = p + 24;
    ip.total = 40 + (std::size_t(p[4]) << 8 | p[5]);
  }
  return ip;
}

PeerId LookupAddr(const AllowedIPs& a, int version, const std::uint8_t* addr) {
  return version == 4 ? a.Lookup4(addr) : a.Lookup6(addr);
}

}  // namespace

Core::Step Core::OnPacket(std::span<std::uint8_t> buf, std::size_t offset, std::size_t len, MonoTime now,
                          Output& out) {
  Step st;
  State& S = *s_;
  const Snapshot& s = S.DataSnap();
  if (!s.self.valid) {
    S.drops.Note(DropReason::NoPrivateKey);
    return st;
  }
  if (len == 0 || len > kMaxPacket || offset > buf.size() || buf.size() - offset < len) {
    S.drops.Note(DropReason::BadPacket);
    return st;
  }
  IpInfo ip = ParseIp(buf.data() + offset, len);
  if (ip.version == 0) {
    S.drops.Note(DropReason::BadPacket);
    return st;
  }
  PeerState* p = s.FindRaw(LookupAddr(s.allowed, ip.version, ip.dst));
  if (!p) {
    S.drops.Note(DropReason::NoPeer);
    return st;
  }
  st.peer = p->id;

  // The fast path reads the session and endpoint from this thread's cache.
  PeerCacheEntry& c = PeerCache(S.uid, *p);
  Keypair* kp = c.kp.get();
  std::uint64_t nonce = 0;
  bool usable = kp && c.endpoint.IsValid() && now - kp->created < kRejectAfterTime;
  if (usable) {
    nonce = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    usable = nonce < kRejectAfterMessages;
  }
  std::shared_ptr<Keypair> hold;  // a session found under the lock
  if (!usable) {
    std::lock_guard lock(p->mu);
    if (p->removed) return st;
    // The cache may be behind a handshake that just completed.
    hold = State::Usable(*p, now);
    if (hold && p->endpoint.IsValid()) nonce = hold->send_counter.fetch_add(1, std::memory_order_relaxed);
    if (!hold || !p->endpoint.IsValid() || nonce >= kRejectAfterMessages) {
      S.Enqueue(*p, std::span<const std::uint8_t>(buf.data() + offset, len));
      S.MaybeInitiate(s, *p, now, out);
      st.verdict = Verdict::Queued;
      return st;
    }
    kp = hold.get();
    st.to = p->endpoint;
  } else {
    st.to = c.endpoint;
  }
  // A session we started gets renewed once it is old or has carried many
  // messages; it goes on carrying data meanwhile. The data path asks at most
  // once a second; the handshake has its own rate limit.
  if (kp->initiator && (now - kp->created >= kRekeyAfterTime || nonce >= kRekeyAfterMessages) &&
      (!p->rekey_tried.IsSet() || now - p->rekey_tried.Load() >= std::chrono::seconds(1))) {
    p->rekey_tried.Store(now);
    std::lock_guard lock(p->mu);
    if (!p->removed) S.MaybeInitiate(s, *p, now, out);
  }
  if (!State::Seal(s, *kp, nonce, buf, offset, len, st.start, st.size)) {
    S.drops.Note(DropReason::BadPacket);  // no room around it to seal it
    return Step{};
  }
  p->tx_bytes.fetch_add(st.size, std::memory_order_relaxed);
  State::NoteSent(*p, true, now);
  st.verdict = Verdict::Send;
  return st;
}

Core::Step Core::State::ReceiveTransport(const Snapshot& s, std::span<std::uint8_t> d, const AddrPort& from,
                                         MonoTime now, Output& out) {
  Step st;
  const std::size_t off = s.obfs.s4;
  std::uint32_t receiver = LoadLE32(d.data() + off + msg::kDataReceiver);
  std::uint64_t counter = LoadLE64(d.data() + off + msg::kDataCounter);
  Keypair* kpp = nullptr;
  PeerState* pp = nullptr;
  if (!LookupCached(receiver, kpp, pp)) {
    drops.Note(DropReason::NoKeypair);
    return st;
  }
  Keypair& kp = *kpp;
  PeerState& p = *pp;
  if (now - kp.created >= kRejectAfterTime || counter >= kRejectAfterMessages) {
    drops.Note(DropReason::Expired);
    return st;
  }
  std::uint8_t* ct = d.data() + off + kTransportHeader;
  std::size_t ct_len = d.size() - off - kTransportHeader;
  if (!AeadOpen(kp.keys.recv, counter, std::span<const std::uint8_t>(ct, ct_len), {}, ct)) {
    drops.Note(DropReason::Authentication);
    return st;
  }
  {
    std::lock_guard lock(kp.replay_mu);
    if (!kp.replay.Accept(counter, kRejectAfterMessages)) {
      drops.Note(DropReason::Replayed);
      return st;
    }
  }
  std::size_t plain = ct_len - kTagSize;
  PeerCacheEntry& c = PeerCache(uid, p);
  bool confirm = !kp.confirmed.load(std::memory_order_acquire);
  bool late = kp.initiator && now - kp.created >= kRekeyOnReceiveAge &&
              !p.rekey_on_receive_sent.load(std::memory_order_relaxed);
  if (confirm || late || c.endpoint != from) {
    std::lock_guard lock(p.mu);
    if (p.removed) {
      drops.Note(DropReason::NoKeypair);  // its peer was just removed
      return st;
    }
    if (confirm && p.next.get() == &kp) {
      // The initiator's first message on the new session confirms it.
      DropKeypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      kp.confirmed.store(true, std::memory_order_release);
      p.retrying = false;
      if (p.phase == PeerState::Phase::InitiationSent) {
        DropIndex(p.hs.local_index);
        p.hs.Wipe();
        p.phase = PeerState::Phase::None;
      }
      p.Changed();
      FlushQueue(s, p, now, out, false);
    }
    if (p.endpoint != from) {
      st.roamed = true;
      p.endpoint = from;
      p.Changed();
    }
    if (late && p.current.get() == &kp && !p.rekey_on_receive_sent.exchange(true)) MaybeInitiate(s, p, now, out);
  }
  st.authenticated = true;
  st.peer = p.id;
  NoteReceived(p, d.size(), now);
  if (plain == 0) {
    st.verdict = Verdict::Control;  // a keepalive
    return st;
  }
  p.data_recv_unanswered.StoreIfUnset(now);
  IpInfo ip = ParseIp(ct, plain);
  if (ip.version == 0 || ip.total > plain || ip.total < (ip.version == 4 ? 20u : 40u)) {
    drops.Note(DropReason::BadInnerPacket);
    return st;
  }
  // Only sources that the peer may use are let in.
  if (LookupAddr(s.allowed, ip.version, ip.src) != p.id) {
    drops.Note(DropReason::SourceNotAllowed);
    return st;
  }
  st.verdict = Verdict::Packet;
  st.start = off + kTransportHeader;
  st.size = ip.total;
  return st;
}

Core::Step Core::OnDatagram(std::span<std::uint8_t> buf, const AddrPort& from, MonoTime now, Output& out) {
  State& S = *s_;
  const Snapshot& s = S.DataSnap();
  if (!s.self.valid) {
    S.drops.Note(DropReason::NoPrivateKey);
    return Step{};
  }
  Candidates c = Classify(s.obfs, buf);
  if (c.handshake) {
    std::span<std::uint8_t> m;
    Step st;
    switch (*c.handshake) {
      case MsgKind::Initiation:
        st = S.HandleInitiation(s, buf.subspan(s.obfs.s1, kInitiationSize), from, now, out);
        break;
      case MsgKind::Response:
        st = S.HandleResponse(s, buf.subspan(s.obfs.s2, kResponseSize), from, now, out);
        break;
      case MsgKind::Cookie:
        st = S.HandleCookie(s, buf.subspan(s.obfs.s3, kCookieSize), now);
        break;
      case MsgKind::Transport:
        break;
    }
    if (st.verdict != Verdict::Drop) return st;
    if (!c.transport) {
      S.drops.Note(DropReason::Handshake);
      return st;
    }
  }
  if (c.transport) return S.ReceiveTransport(s, buf, from, now, out);
  // The smallest message is a transport message carrying a keepalive.
  S.drops.Note(buf.size() < s.obfs.s4 + kTransportHeader + kTagSize ? DropReason::TooShort
                                                                       : DropReason::UnknownType);
  return Step{};
}

// ---------------------------------------------------------------------------
// Configuration

Core::Core(CoreOptions opts) : s_(std::make_unique<State>()) {
  s_->opts = opts;
  s_->wall = opts.wall ? opts.wall : &SystemClock();
  auto snap = std::make_shared<Snapshot>();
  snap->mtu = opts.mtu;
  s_->Publish(std::move(snap));
}

Core::~Core() {
  RemoveAllPeers();
}

namespace {

// Copies the snapshot for a change; the caller holds write_mu.
std::shared_ptr<Snapshot> Edit(const Core::State& s) { return std::make_shared<Snapshot>(*s.Snap()); }

}  // namespace

void Core::SetPrivateKey(const Key& private_key) {
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  if (next->self.valid && KeysEqual(next->self.private_key, private_key)) return;
  if (IsZero(private_key)) {
    next->self.Clear();
  } else {
    next->self.Set(private_key);
  }
  // A peer with our own public key cannot be talked to.
  if (next->self.valid) {
    if (auto it = next->by_key.find(next->self.public_key); it != next->by_key.end()) {
      auto p = next->Find(it->second);
      next->allowed.RemovePeer(it->second);
      next->peers.erase(it->second);
      next->by_key.erase(it);
      std::lock_guard lock(p->mu);
      p->removed = true;
      s_->WipeSessions(*p);
    }
  }
  for (auto& [id, p] : next->peers) {
    std::lock_guard lock(p->mu);
    p->keys.Set(next->self, p->public_key, p->keys.preshared);
    s_->WipeSessions(*p);
  }
  s_->checker.SetKeys(next->self.mac1_key, next->self.cookie_key);
  s_->Publish(std::move(next));
}

Key Core::PublicKey() const {
  auto s = s_->Snap();
  return s->self.valid ? s->self.public_key : Key{};
}

bool Core::HasPrivateKey() const { return s_->Snap()->self.valid; }

Result<void> Core::SetObfuscation(const Obfuscation& o) {
  if (auto r = o.Validate(); !r) return Fail("obfuscation", r.error());
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  next->obfs = o;
  s_->Publish(std::move(next));
  return Ok();
}

Obfuscation Core::GetObfuscation() const { return s_->Snap()->obfs; }

DropCounts Core::Drops() const { return s_->drops.Load(); }

void Core::SetMTU(std::size_t mtu) {
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  next->mtu = mtu;
  s_->Publish(std::move(next));
}

Result<PeerId> Core::UpsertPeer(const PeerConfig& cfg, bool add_only_ips) {
  if (IsZero(cfg.public_key)) return Fail(Errc::Invalid, "peer key is zero");
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  if (next->self.valid && KeysEqual(cfg.public_key, next->self.public_key))
    return Fail(Errc::Invalid, "peer key is the device's own key");
  std::shared_ptr<PeerState> p = next->FindKey(cfg.public_key);
  if (!p) {
    p = std::make_shared<PeerState>();
    p->id = s_->next_id++;
    p->public_key = cfg.public_key;
    next->peers.emplace(p->id, p);
    next->by_key.emplace(cfg.public_key, p->id);
  }
  {
    std::lock_guard lock(p->mu);
    p->keys.Set(next->self, cfg.public_key, cfg.preshared_key);
    p->cookies.SetKeys(p->keys.mac1_key, p->keys.cookie_key);
    if (cfg.endpoint.IsValid()) p->endpoint = cfg.endpoint;
    p->keepalive = cfg.persistent_keepalive;
    p->Changed();
  }
  if (!add_only_ips) next->allowed.RemovePeer(p->id);
  for (const auto& ip : cfg.allowed_ips) next->allowed.Insert(ip, p->id);
  PeerId id = p->id;
  s_->Publish(std::move(next));
  return id;
}

void Core::RemovePeer(const Key& public_key) {
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  auto p = next->FindKey(public_key);
  if (!p) return;
  next->allowed.RemovePeer(p->id);
  next->peers.erase(p->id);
  next->by_key.erase(public_key);
  s_->Publish(std::move(next));
  std::lock_guard lock(p->mu);
  p->removed = true;
  s_->WipeSessions(*p);
}

void Core::RemoveAllPeers() {
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  auto peers = std::move(next->peers);
  next->peers.clear();
  next->by_key.clear();
  next->allowed.Clear();
  s_->Publish(std::move(next));
  for (auto& [id, p] : peers) {
    std::lock_guard lock(p->mu);
    p->removed = true;
    s_->WipeSessions(*p);
  }
}

std::optional<PeerId> Core::FindPeer(const Key& public_key) const {
  auto p = s_->Snap()->FindKey(public_key);
  if (!p) return std::nullopt;
  return p->id;
}

namespace {

template <class F>
Result<void> WithPeer(const Core::State& s, const Key& k, F&& f) {
  auto p = s.Snap()->FindKey(k);
  if (!p) return Fail(Errc::NotFound, "no such peer");
  std::lock_guard lock(p->mu);
  f(*p);
  return Ok();
}

}  // namespace

Result<void> Core::SetEndpoint(const Key& k, const AddrPort& ep) {
  return WithPeer(*s_, k, [&](PeerState& p) {
    p.endpoint = ep;
    p.Changed();
  });
}

Result<void> Core::SetPersistentKeepalive(const Key& k, Duration d) {
  return WithPeer(*s_, k, [&](PeerState& p) { p.keepalive = d; });
}

Result<void> Core::SetPresharedKey(const Key& k, const Key& psk) {
  auto self = s_->Snap();
  return WithPeer(*s_, k, [&](PeerState& p) { p.keys.Set(self->self, p.public_key, psk); });
}

Result<void> Core::SetAllowedIPs(const Key& k, const std::vector<Prefix>& ips) {
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  auto p = next->FindKey(k);
  if (!p) return Fail(Errc::NotFound, "no such peer");
  next->allowed.RemovePeer(p->id);
  for (const auto& ip : ips) next->allowed.Insert(ip, p->id);
  s_->Publish(std::move(next));
  return Ok();
}

Result<void> Core::AddAllowedIPs(const Key& k, const std::vector<Prefix>& ips) {
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  auto p = next->FindKey(k);
  if (!p) return Fail(Errc::NotFound, "no such peer");
  for (const auto& ip : ips) next->allowed.Insert(ip, p->id);
  s_->Publish(std::move(next));
  return Ok();
}

namespace {

PeerStatus StatusOf(const Snapshot& s, const PeerState& p) {
  PeerStatus st;
  st.id = p.id;
  st.public_key = p.public_key;
  st.allowed_ips = s.allowed.PrefixesOf(p.id);
  std::lock_guard lock(p.mu);
  st.has_preshared_key = !IsZero(p.keys.preshared);
  st.endpoint = p.endpoint;
  st.persistent_keepalive = p.keepalive;
  st.last_handshake = p.last_handshake;
  st.rx_bytes = p.rx_bytes.load(std::memory_order_relaxed);
  st.tx_bytes = p.tx_bytes.load(std::memory_order_relaxed);
  return st;
}

}  // namespace

std::vector<PeerStatus> Core::Peers() const {
  auto s = s_->Snap();
  std::vector<PeerStatus> out;
  for (const auto& [id, p] : s->peers) out.push_back(StatusOf(*s, *p));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::optional<PeerStatus> Core::Peer(const Key& k) const {
  auto s = s_->Snap();
  auto p = s->FindKey(k);
  if (!p) return std::nullopt;
  return StatusOf(*s, *p);
}

WallTime Core::LastHandshake(PeerId id) const {
  auto p = s_->Snap()->Find(id);
  if (!p) return WallTime{};
  std::lock_guard lock(p->mu);
  return p->last_handshake;
}

std::uint64_t Core::RxBytes(PeerId id) const {
  auto p = s_->Snap()->Find(id);
  return p ? p->rx_bytes.load(std::memory_order_relaxed) : 0;
}

std::uint64_t Core::TxBytes(PeerId id) const {
  auto p = s_->Snap()->Find(id);
  return p ? p->tx_bytes.load(std::memory_order_relaxed) : 0;
}

void Core::Initiate(PeerId id, MonoTime now, Output& out) {
  auto snap = s_->Snap();
  auto p = snap->Find(id);
  if (!p) return;
  std::lock_guard lock(p->mu);
  if (!p->removed) s_->MaybeInitiate(*snap, *p, now, out);
}

void Core::EndpointMoved(PeerId id, MonoTime now, Output& out) {
  auto snap = s_->Snap();
  auto p = snap->Find(id);
  if (!p) return;
  std::lock_guard lock(p->mu);
  if (p->removed || !p->retrying || State::Usable(*p, now)) return;
  s_->SendInitiation(*snap, *p, now, /*retry=*/true, out);
}

void Core::Keepalive(PeerId id, MonoTime now, Output& out) {
  auto snap = s_->Snap();
  auto p = snap->Find(id);
  if (!p) return;
  std::lock_guard lock(p->mu);
  if (!p->removed) s_->SendKeepalive(*snap, *p, now, out);
}

void Core::OnTimer(MonoTime now, Output& out) {
  auto snap = s_->Snap();
  for (const auto& [id, p] : snap->peers) s_->PeerTimers(*snap, p, now, out);
}

MonoTime Core::NextTimer(MonoTime) const {
  auto snap = s_->Snap();
  MonoTime t = MonoTime::max();
  for (const auto& [id, p] : snap->peers) t = std::min(t, s_->PeerNextTimer(*p));
  return t;
}

}  // namespace velmo::wg
