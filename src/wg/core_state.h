// The inner state of a Core: sessions (keypairs), peers with their handshake
// and timers, the device's tables and the data path's per-thread caches.
// Internal to the library (core*.cpp, handshake.cpp, timers.cpp); the device
// uses core.h.
//
// Locking: configuration is an immutable Snapshot swapped atomically, so the
// data path reads it without a lock. Each peer has a mutex for its handshake,
// keypair slots, endpoint and queue; the index table has a shared mutex that
// is only ever taken last (never while waiting for a peer's mutex); a
// keypair's replay window has a mutex of its own.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "wg/protocol/allowed.h"
#include "wg/protocol/cookie.h"
#include "wg/core.h"
#include "wg/protocol/noise.h"
#include "wg/protocol/obfs.h"
#include "wg/protocol/replay.h"
#include "wg/protocol/timers.h"

namespace velmo::wg {

struct PeerState;

// One session: the transport keys of a completed handshake.
// A lock for a few instructions: spins instead of sleeping.
class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire))
      while (flag_.load(std::memory_order_relaxed)) Pause();
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> flag_{false};
};

struct Keypair {
  SessionKeys keys;
  alignas(64) std::atomic<std::uint64_t> send_counter{0};
  alignas(64) SpinLock replay_mu;
  ReplayWindow replay;
  // A responder's session is unconfirmed until the initiator's first
  // message on it arrives.
  std::atomic<bool> confirmed{false};
  MonoTime created{};
  bool initiator = false;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  ~Keypair() {
    Wipe(keys.send);
    Wipe(keys.recv);
  }
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::size_t h;
    static_assert(sizeof h <= kKeySize);
    __builtin_memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

struct PeerState {
  PeerId id = kNoPeer;
  Key public_key{};

  mutable std::mutex mu;  // guards everything below that is not atomic
  // Bumped (under mu) whenever the current session, the endpoint or the
  // removed mark change: the data path's per-thread caches of them are
  // valid while it stays the same.
  alignas(64) std::atomic<std::uint64_t> gen{1};
  void Changed() { gen.fetch_add(1, std::memory_order_release); }
  alignas(64) bool removed = false;
  PeerKeys keys;
  AddrPort endpoint;
  Duration keepalive{0};
  CookieGenerator cookies;

  // The handshake in flight.
  enum class Phase : std::uint8_t { None, InitiationSent, ResponseSent };
  Phase phase = Phase::None;
  HandshakeState hs;
  // Replay protection of initiations from this peer.
  Timestamp last_timestamp{};
  bool has_timestamp = false;
  MonoTime last_initiation_consumed{};
  bool has_initiation_consumed = false;
  // Our initiations: the last one sent (rate limit) and the retry series.
  MonoTime last_initiation_sent{};
  bool has_initiation_sent = false;
  bool retrying = false;
  MonoTime attempt_started{};
  MonoTime retransmit_due{};

  // Sessions.
  std::shared_ptr<Keypair> current, previous, next;
  MonoTime session_derived{};
  bool has_session = false;           // any keypair derived since the last wipe
  WallTime last_handshake{};          // wall time of the last completed handshake
  std::atomic<bool> rekey_on_receive_sent{false};  // the late-session handshake was asked for
  AtomicTime rekey_tried;  // the data path's last call for a rekey (throttle)

  std::deque<std::vector<std::uint8_t>> queue;  // packets waiting for a session

  // Timer stamps, written by the data path without the mutex.
  AtomicTime data_sent_unanswered;  // first data sent since the last receive
  AtomicTime data_recv_unanswered;  // first data received since the last send
  AtomicTime last_traversal;        // last authenticated packet either way
  // Written for every packet: each on a cache line of its own.
  alignas(64) std::atomic<std::uint64_t> rx_bytes{0};
  alignas(64) std::atomic<std::uint64_t> tx_bytes{0};
};

// The configuration as the data path sees it; replaced whole on each change.
struct Snapshot {
  Identity self;
  Obfuscation obfs;
  std::size_t mtu = 1420;
  AllowedIPs allowed;
  std::unordered_map<PeerId, std::shared_ptr<PeerState>> peers;
  std::unordered_map<Key, PeerId, KeyHash> by_key;
  PeerState* FindRaw(PeerId id) const {
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second.get();
  }
  std::shared_ptr<PeerState> Find(PeerId id) const {
    auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second;
  }
  std::shared_ptr<PeerState> FindKey(const Key& k) const {
    auto it = by_key.find(k);
    return it == by_key.end() ? nullptr : Find(it->second);
  }
  ~Snapshot() { self.Clear(); }
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

struct IndexEntry {
  std::weak_ptr<PeerState> peer;
  std::shared_ptr<Keypair> keypair;  // null for a handshake in flight
};

struct Core::State {
  // Unique among all Cores of the process, for the per-thread caches.
  const std::uint64_t uid = NextUid();
  static std::uint64_t NextUid() {
    static std::atomic<std::uint64_t> n{0};
    return ++n;
  }
  CoreOptions opts;
  const Clock* wall = nullptr;
  DropCounters drops;

  std::mutex write_mu;  // serialises configuration changes
  std::atomic<SnapshotPtr> snap;
  std::atomic<std::uint64_t> snap_version{0};
  void Publish(SnapshotPtr s) {
    snap.store(std::move(s), std::memory_order_release);
    snap_version.fetch_add(1, std::memory_order_release);
  }
  PeerId next_id = 1;

  CookieChecker checker;

  mutable std::shared_mutex idx_mu;
  std::unordered_map<std::uint32_t, IndexEntry> index;
  std::atomic<std::uint64_t> idx_version{0};  // bumped on every change

  std::mutex load_mu;
  MonoTime load_window{};
  std::uint32_t load_count = 0;
  MonoTime under_load_until{};

  std::mutex ts_mu;
  std::int64_t last_ts_nanos = 0;

  SnapshotPtr Snap() const { return snap.load(std::memory_order_acquire); }
  // The current snapshot through a per-thread cache: no shared write unless
  // the configuration changed. Valid until this thread's next call.
  const Snapshot& DataSnap() const;
  // Index lookup through a per-thread cache; the pointers stay valid until
  // this thread's next call.
  bool LookupCached(std::uint32_t index, Keypair*& kp, PeerState*& peer) const;

  // ---- index table ----
  std::uint32_t NewIndex(const std::shared_ptr<PeerState>& p, std::shared_ptr<Keypair> kp);
  void SetIndexKeypair(std::uint32_t index, std::shared_ptr<Keypair> kp);
  void DropIndex(std::uint32_t index);
  bool Lookup(std::uint32_t index, IndexEntry& out) const;

  // ---- handshake (handshake.cpp); p.mu held by the caller ----
  Timestamp NextTimestamp();
  // Junk, special junk and an initiation to p's endpoint; false when no
  // initiation could be built (no key, no endpoint, rate limit).
  bool SendInitiation(const Snapshot& s, PeerState& p, MonoTime now, bool retry, Output& out);
  // A new handshake unless one is in flight or the rate limit forbids it.
  void MaybeInitiate(const Snapshot& s, PeerState& p, MonoTime now, Output& out);
  Step HandleInitiation(const Snapshot& s, std::span<std::uint8_t> m, const AddrPort& from, MonoTime now,
                        Output& out);
  Step HandleResponse(const Snapshot& s, std::span<std::uint8_t> m, const AddrPort& from, MonoTime now,
                      Output& out);
  Step HandleCookie(const Snapshot& s, std::span<std::uint8_t> m, MonoTime now);
  // True when handshake messages must carry a valid MAC2; counts m.
  bool UnderLoad(MonoTime now);
  void SendCookieReply(const Snapshot& s, std::span<const std::uint8_t> m, const AddrPort& to, MonoTime now,
                       Output& out);

  // ---- sessions (core.cpp); p.mu held ----
  std::shared_ptr<Keypair> NewKeypair(const std::shared_ptr<PeerState>& p, const SessionKeys& k, bool initiator,
                                      std::uint32_t local_index, std::uint32_t remote_index, MonoTime now);
  void InstallKeypair(PeerState& p, std::shared_ptr<Keypair> kp);  // rotates the slots
  void DropKeypair(std::shared_ptr<Keypair>& kp);
  void WipeSessions(PeerState& p);  // keypairs, handshake, queue
  // Seals each queued packet with p.current; a keepalive when none waited
  // and keepalive_if_empty.
  void FlushQueue(const Snapshot& s, PeerState& p, MonoTime now, Output& out, bool keepalive_if_empty);
  // Seals buf[offset, offset+len) in place with kp and nonce; false when
  // the buffer lacks room. start and size locate the datagram.
  static bool Seal(const Snapshot& s, Keypair& kp, std::uint64_t nonce, std::span<std::uint8_t> buf,
                   std::size_t offset, std::size_t len, std::size_t& start, std::size_t& size);
  // Seals a copy of packet with p.current into out; false without a session.
  bool SealInto(const Snapshot& s, PeerState& p, std::span<const std::uint8_t> packet, MonoTime now, Output& out);
  void Enqueue(PeerState& p, std::span<const std::uint8_t> packet);
  void SendKeepalive(const Snapshot& s, PeerState& p, MonoTime now, Output& out);
  // A usable current keypair for sending, or null.
  static std::shared_ptr<Keypair> Usable(const PeerState& p, MonoTime now);
  // A transport message d opened into out (its payload's size, d's minus
  // the header and tag, may alias d): its session, peer and counter, or why
  // it does not open. The replay window is the caller's.
  struct OpenedData {
    Keypair* kp = nullptr;
    PeerState* peer = nullptr;
    std::uint64_t counter = 0;
    std::size_t plain = 0;  // the payload's size
  };
  std::optional<DropReason> OpenData(const Snapshot& s, std::span<const std::uint8_t> d, std::uint8_t* out,
                                     MonoTime now, OpenedData& o) const;
  Step ReceiveTransport(const Snapshot& s, std::span<std::uint8_t> d, const AddrPort& from, MonoTime now,
                        Output& out);
  // Timer stamps of an authenticated packet sent to p (data: with payload)
  // and received from it.
  static void NoteSent(PeerState& p, bool data, MonoTime now);
  static void NoteReceived(PeerState& p, std::size_t bytes, MonoTime now);
  // Accounts a datagram in out to p's traffic.
  Output::Datagram& Emit(PeerState& p, const AddrPort& to, std::size_t size, Output& out, MonoTime now);

  // ---- timers (timers.cpp) ----
  void PeerTimers(const Snapshot& s, const std::shared_ptr<PeerState>& p, MonoTime now, Output& out);
  MonoTime PeerNextTimer(const PeerState& p) const;
};

// The addresses of an IP packet as the data path reads them.
struct IpInfo {
  int version = 0;
  const std::uint8_t* src = nullptr;
  const std::uint8_t* dst = nullptr;
  std::size_t total = 0;  // length from the header
};

inline IpInfo ParseIp(const std::uint8_t* p, std::size_t len) {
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

// Whether a payload of plain bytes holds the whole IP packet ip read.
inline bool WholePacket(const IpInfo& ip, std::size_t plain) {
  return ip.version != 0 && ip.total <= plain && ip.total >= (ip.version == 4 ? 20u : 40u);
}

inline PeerId LookupAddr(const AllowedIPs& a, int version, const std::uint8_t* addr) {
  return version == 4 ? a.Lookup4(addr) : a.Lookup6(addr);
}

// A thread's view of a peer's session and endpoint, so that threads sealing
// for one peer only read its shared cache lines until something changes.
struct PeerCacheEntry {
  std::uint64_t uid = 0, gen = 0;
  PeerId peer = kNoPeer;
  std::shared_ptr<Keypair> kp;  // the current session as of gen
  AddrPort endpoint;
};
// This thread's entry for (core uid, peer), refreshed under the peer's mutex
// when stale.
PeerCacheEntry& PeerCache(std::uint64_t uid, PeerState& p);

}  // namespace velmo::wg
