// The Core's sessions, its per-thread caches and its peers' figures and
// timers; the configuration, send and receive paths have files of their own.
#include "wg/core.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "wg/core_state.h"

namespace velmo::wg {

// ---------------------------------------------------------------------------
// Per-thread caches of the data path. Several threads sealing for one peer
// would otherwise all write the same cache lines (reference counts, mutexes)
// for every packet; with these they only read them until something changes.

namespace {

// Entries per cache, searched in a row. Slots are replaced in turn by an unsigned counter modulo
// this number; as a power of two it keeps the turn even when the counter wraps.
constexpr std::size_t kCacheWays = 4;

// The uid tells apart the States that one thread may serve, and the version tells whether the
// entry is still current.
struct SnapCacheEntry {
  std::uint64_t uid = 0, version = 0;
  SnapshotPtr snap;
};
// Holds strong references, so the keypair and the peer outlive their removal elsewhere until this
// slot is overwritten.
struct IndexCacheEntry {
  std::uint64_t uid = 0, version = 0;
  std::uint32_t index = 0;
  std::shared_ptr<Keypair> kp;
  std::shared_ptr<PeerState> peer;
};
struct ThreadCaches {
  SnapCacheEntry snaps[kCacheWays];
  IndexCacheEntry indices[kCacheWays];
  PeerCacheEntry peers[kCacheWays];
  unsigned next_snap = 0, next_index = 0, next_peer = 0;
};

// A thread's caches live on the heap and go at the thread's end through a
// thread-specific key. A thread_local object with a destructor would be
// simpler, but mingw-w64's emulated thread storage may be freed before such
// destructors run, which then release garbage.
ThreadCaches& Caches() {
  // A bare pointer has no destructor, which is the point; the object behind it is freed by the
  // key's callback.
  static thread_local ThreadCaches* mine = nullptr;
  if (mine) return *mine;
  // Made once for the process by the first thread to get here; threads arriving meanwhile wait for
  // the static's initialization.
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    // Without a key the caches of an ended thread are simply kept.
    (void)pthread_key_create(&k, [](void* c) { delete static_cast<ThreadCaches*>(c); });
    return k;
  }();
  mine = new ThreadCaches;
  (void)pthread_setspecific(key, mine);
  return *mine;
}

}  // namespace

// Gives this thread's copy of the peer's current keypair and endpoint. While the generation is
// unchanged it takes no lock; otherwise it locks p.mu and copies again, so the caller must not
// already hold that mutex. The reference is into the thread's cache and a later call may overwrite
// it.
PeerCacheEntry& PeerCache(std::uint64_t uid, PeerState& p) {
  ThreadCaches& tls = Caches();
  std::uint64_t gen = p.gen.load(std::memory_order_acquire);
  PeerCacheEntry* e = nullptr;
  for (auto& c : tls.peers)
    if (c.uid == uid && c.peer == p.id) e = &c;
  if (e && e->gen == gen) return *e;
  if (!e) e = &tls.peers[tls.next_peer++ % kCacheWays];
  std::lock_guard lock(p.mu);
  e->uid = uid;
  e->peer = p.id;
  // Read again under the lock, since the value loaded above may be older than the fields copied
  // here.
  e->gen = p.gen.load(std::memory_order_relaxed);
  // A removed peer is cached with no keypair, so callers must expect null.
  e->kp = p.removed ? nullptr : p.current;
  e->endpoint = p.endpoint;
  return *e;
}

const Snapshot& Core::State::DataSnap() const {
  ThreadCaches& tls = Caches();
  // The version is read before the snapshot is fetched. A change in between then leaves a newer
  // snapshot under an older version, which costs one more fetch; the other order could keep an old
  // snapshot marked as current.
  std::uint64_t v = snap_version.load(std::memory_order_acquire);
  for (auto& c : tls.snaps)
    if (c.uid == uid && c.version == v) return *c.snap;
  SnapCacheEntry* e = nullptr;
  // An outdated entry of the same State is reused, so one State takes up one slot and does not
  // push out the others.
  for (auto& c : tls.snaps)
    if (c.uid == uid) e = &c;
  if (!e) e = &tls.snaps[tls.next_snap++ % kCacheWays];
  e->uid = uid;
  e->version = v;
  e->snap = Snap();
  return *e->snap;
}

// Finds the session and peer of a received index without the table's lock when cached. The
// pointers are borrowed from the cache entry and last until this thread overwrites that slot, at
// the earliest on its fourth later miss. Failures are not cached.
bool Core::State::LookupCached(std::uint32_t i, Keypair*& kp, PeerState*& peer) const {
  ThreadCaches& tls = Caches();
  std::uint64_t v = idx_version.load(std::memory_order_acquire);
  for (auto& c : tls.indices) {
    if (c.uid == uid && c.version == v && c.index == i) {
      kp = c.kp.get();
      peer = c.peer.get();
      return kp && peer;
    }
  }
  IndexEntry e;
  // An index may be in the table before it has a keypair, as during a handshake; that counts as
  // not found here.
  if (!Lookup(i, e) || !e.keypair) return false;
  // The table holds peers weakly, so a peer that is already gone makes the lookup fail.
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
// Reuses datagrams from earlier rounds along with their buffers. A reused buffer may still hold
// old bytes, so the caller has to write all of size.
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
    // Zero is never given out, and a taken index is drawn again. kp is moved only after this
    // check, so a repeat still has it.
    if (i == 0 || index.contains(i)) continue;
    index.emplace(i, IndexEntry{p, std::move(kp)});
    idx_version.fetch_add(1, std::memory_order_release);
    return i;
  }
}

void Core::State::SetIndexKeypair(std::uint32_t i, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(idx_mu);
  auto it = index.find(i);
  // If the index has gone meanwhile, the keypair is not stored and the entry is not brought back.
  if (it != index.end()) it->second.keypair = std::move(kp);
  idx_version.fetch_add(1, std::memory_order_release);
}

void Core::State::DropIndex(std::uint32_t i) {
  std::unique_lock lock(idx_mu);
  // The new version makes the cached lookups of every thread miss, so none keeps accepting the
  // dropped index.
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
  // Fills the keypair completely before SetIndexKeypair, because from then on other threads can
  // find it by its index. It is not yet in one of the peer's slots; InstallKeypair does that.
  auto kp = std::make_shared<Keypair>();
  kp->keys = k;
  kp->initiator = initiator;
  kp->local_index = local_index;
  kp->remote_index = remote_index;
  kp->created = now;
  // The initiator's session counts as confirmed from the start, the responder's does not.
  kp->confirmed.store(initiator, std::memory_order_relaxed);
  SetIndexKeypair(local_index, kp);
  p->session_derived = now;
  p->has_session = true;
  p->rekey_on_receive_sent.store(false, std::memory_order_relaxed);
  // Wall time, as this is for display; the ages of sessions are measured with the monotonic now.
  p->last_handshake = wall->Wall();
  return kp;
}

// Empties the slot that is passed in and takes its index out of the table. Threads that still hold
// the keypair can finish with it. An empty slot is fine.
void Core::State::DropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  DropIndex(kp->local_index);
  kp.reset();
}

// With current C, previous P and no next, an initiator's new keypair N gives current N and
// previous C, and P is dropped. With a next X it gives current N and previous X, and both C and P
// are dropped. A slot is dropped before it is overwritten, or its index would stay in the table.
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
    // Current is left in place, so sending goes on with it until the new session is confirmed.
    DropKeypair(p.previous);
  }
  p.Changed();
}

void Core::State::WipeSessions(PeerState& p) {
  DropKeypair(p.current);
  DropKeypair(p.previous);
  DropKeypair(p.next);
  // Has to come before the handshake is wiped, while its index can still be read.
  if (p.phase != PeerState::Phase::None) DropIndex(p.hs.local_index);
  p.hs.Wipe();
  p.phase = PeerState::Phase::None;
  p.retrying = false;
  p.has_session = false;
  p.queue.clear();
  p.Changed();
}

// Null once the session has reached its age limit or its message limit, both inclusive. Only the
// current slot is looked at, never one still waiting for confirmation.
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
  // Keeps the time of the first unanswered data packet; later ones must not push it forward, or a
  // busy sender would never notice silence.
  if (data) p.data_sent_unanswered.StoreIfUnset(now);
}

void Core::State::NoteReceived(PeerState& p, std::size_t bytes, MonoTime now) {
  p.rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (now - p.last_traversal.Load() > std::chrono::milliseconds(10)) p.last_traversal.Store(now);
  // Anything received counts as an answer, not only data.
  if (p.data_sent_unanswered.IsSet()) p.data_sent_unanswered.Clear();
}

Output::Datagram& Core::State::Emit(PeerState& p, const AddrPort& to, std::size_t size, Output& out, MonoTime) {
  // Counted when the buffer is handed out, so call this only for datagrams that will go out.
  p.tx_bytes.fetch_add(size, std::memory_order_relaxed);
  return out.Add(p.id, to, size);
}

namespace {

PeerStatus StatusOf(const Snapshot& s, const PeerState& p) {
  PeerStatus st;
  st.id = p.id;
  st.public_key = p.public_key;
  // Comes from the same snapshot as the peer and needs no lock; the fields below the lock change
  // while running.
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
  // Sorted so that callers see a stable order, whatever order the snapshot's container has.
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
  // An unknown peer gives the epoch, the same answer as a peer that had no handshake yet.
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
  // The snapshot may still list a peer that was removed after it was taken, so the flag is checked
  // under the lock.
  if (!p->removed) s_->MaybeInitiate(*snap, *p, now, out);
}

void Core::EndpointMoved(PeerId id, MonoTime now, Output& out) {
  auto snap = s_->Snap();
  auto p = snap->Find(id);
  if (!p) return;
  std::lock_guard lock(p->mu);
  // Acts only while a handshake is being retried and no session is usable; then the new endpoint
  // is tried at once instead of at the next retry.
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
  // Stays at max when there are no peers, meaning that no timer is due.
  MonoTime t = MonoTime::max();
  for (const auto& [id, p] : snap->peers) t = std::min(t, s_->PeerNextTimer(*p));
  return t;
}

}  // namespace velmo::wg
