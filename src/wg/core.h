// The WireGuard protocol engine with AmneziaWG obfuscation, free of I/O.
// This is its interface; core_state.h (internal) holds its inner state
// (snapshot, peers, keypairs, index table) and the data path's per-thread
// caches; core_config.cpp is the configuration, core_send.cpp the send path,
// core_receive.cpp the receive path, core.cpp the sessions, caches, figures
// and timers, handshake.cpp and timers.cpp the handshake and timer rules.
//
// A Core holds the device's private key, its obfuscation settings and a table
// of peers, each with a public key, an optional preshared key, an endpoint,
// a persistent keepalive and its allowed prefixes. The device around it reads
// packets from the TUN device and hands them to OnPacket, hands datagrams
// from its UDP bind to OnDatagram, and calls OnTimer when NextTimer() says;
// the Core tells what to send and what to write, and never blocks or sleeps.
//
// Buffers. The data path works in place and allocates nothing per packet:
//  - OnPacket takes an IP packet at buf[offset, offset+len) with at least
//    kHeadroom bytes in front of it and kTailroom bytes behind it; on
//    Verdict::Send the finished datagram lies at buf[start, start+size).
//  - OnDatagram decrypts in place; on Verdict::Packet the inner IP packet
//    lies at buf[start, start+size) (padding removed).
// Handshake messages, junk, keepalives and packets released after a
// handshake go into an Output, whose storage is kept across calls.
//
// Threads. Configuration calls, Peers() and NextTimer() may run on any thread
// at any time. OnPacket and OnDatagram may run on several threads at once
// (one Output each). The data path reads the configuration, the peer's
// current session and the index table through per-thread caches that are
// checked against version counters, so in the steady state it takes no lock
// but a keypair's replay-window spin lock, and writes only the nonce counter
// and the byte counters. Nonces are drawn atomically, so packets sealed
// concurrently may leave out of order, which the receiver's replay window
// (8128 messages) absorbs. Handshake work and OnTimer take the peer's mutex.
//
// Room: OnPacket needs offset >= 16 + s4 and buf.size() >= offset + the
// packet padded to 16 (never past the MTU) + 16; kHeadroom and kTailroom
// cover every setting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "wg/protocol/allowed.h"
#include "wg/drops.h"
#include "wg/protocol/keys.h"
#include "wg/protocol/obfs.h"

namespace velmo::wg {

// Room the data path needs around a packet: the transport header (16 bytes)
// plus the largest transport junk prefix in front; padding to 16 and the
// authentication tag behind.
inline constexpr std::size_t kHeadroom = 16 + kMaxTransportJunk;
inline constexpr std::size_t kTailroom = 15 + 16;
// The largest IP packet the data path carries.
inline constexpr std::size_t kMaxPacket = 65535;

// Datagrams to send, in order. Reused: Clear() keeps the storage.
class Output {
 public:
  struct Datagram {
    PeerId peer = kNoPeer;
    AddrPort to;
    std::vector<std::uint8_t> bytes;
  };
  void Clear() { n_ = 0; }
  std::size_t Size() const { return n_; }
  bool Empty() const { return n_ == 0; }
  const Datagram& operator[](std::size_t i) const { return items_[i]; }
  const Datagram* begin() const { return items_.data(); }
  const Datagram* end() const { return items_.data() + n_; }
  // A new datagram of size bytes (contents unspecified).
  Datagram& Add(PeerId peer, const AddrPort& to, std::size_t size);

 private:
  std::vector<Datagram> items_;
  std::size_t n_ = 0;
};

struct PeerConfig {
  Key public_key{};
  Key preshared_key{};           // all zero: none
  AddrPort endpoint;             // unset: learnt from the peer's first handshake
  Duration persistent_keepalive{0};  // 0: off
  std::vector<Prefix> allowed_ips;
};

struct PeerStatus {
  PeerId id = kNoPeer;
  Key public_key{};
  bool has_preshared_key = false;
  AddrPort endpoint;
  Duration persistent_keepalive{0};
  std::vector<Prefix> allowed_ips;
  WallTime last_handshake{};  // the epoch when there was none
  std::uint64_t rx_bytes = 0;  // every datagram accepted from the peer
  std::uint64_t tx_bytes = 0;  // every datagram sent to it, junk included
};

struct CoreOptions {
  // Wall time for handshake timestamps and <t> tags; SystemClock() if null.
  const Clock* wall = nullptr;
  std::size_t mtu = 1420;           // plaintext padding never passes this
  std::size_t queue_limit = 64;     // packets held per peer while no session
  // Handshake messages per second above which the device counts as under
  // load and answers initiations and responses without a valid MAC2 with a
  // cookie reply instead.
  std::uint32_t handshakes_per_second = 64;
};

class Core {
 public:
  explicit Core(CoreOptions opts = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- configuration -------------------------------------------------------
  void SetPrivateKey(const Key& private_key);  // drops every session
  Key PublicKey() const;                       // zero before SetPrivateKey
  bool HasPrivateKey() const;
  // Validates and applies; an invalid setting changes nothing.
  Result<void> SetObfuscation(const Obfuscation& o);
  Obfuscation GetObfuscation() const;
  void SetMTU(std::size_t mtu);

  // Adds a peer or, when its public key is known, updates it: endpoint,
  // keepalive and preshared key are replaced, allowed prefixes replaced too
  // unless add_only_ips (then appended). Errc::Invalid for our own key.
  Result<PeerId> UpsertPeer(const PeerConfig& cfg, bool add_only_ips = false);
  void RemovePeer(const Key& public_key);
  void RemoveAllPeers();
  std::optional<PeerId> FindPeer(const Key& public_key) const;
  // Granular updates of one peer; Errc::NotFound for an unknown key.
  Result<void> SetEndpoint(const Key& public_key, const AddrPort& ep);
  Result<void> SetPersistentKeepalive(const Key& public_key, Duration d);
  Result<void> SetPresharedKey(const Key& public_key, const Key& psk);
  Result<void> SetAllowedIPs(const Key& public_key, const std::vector<Prefix>& ips);
  // Adds to the peer's prefixes (taking them from their earlier owners).
  Result<void> AddAllowedIPs(const Key& public_key, const std::vector<Prefix>& ips);

  std::vector<PeerStatus> Peers() const;
  std::optional<PeerStatus> Peer(const Key& public_key) const;

  // ---- data path -----------------------------------------------------------
  enum class Verdict : std::uint8_t {
    Drop,    // nothing to do with it (no peer, malformed, forged, replayed...)
    Send,    // OnPacket: send buf[start, start+size) to `to`
    Queued,  // OnPacket: held until a handshake completes
    Packet,  // OnDatagram: write buf[start, start+size) to the TUN device
    Control, // OnDatagram: a handshake message, cookie or keepalive, consumed
  };
  struct Step {
    Verdict verdict = Verdict::Drop;
    std::size_t start = 0, size = 0;
    PeerId peer = kNoPeer;
    AddrPort to;                // Send: the peer's endpoint
    // OnDatagram: the datagram authenticated as the peer's (the endpoint
    // follows its source), and whether that moved the endpoint.
    bool authenticated = false;
    bool roamed = false;
  };

  // An IP packet read from the TUN device. Datagrams that a handshake
  // needs (junk, special junk, the initiation) are appended to out.
  Step OnPacket(std::span<std::uint8_t> buf, std::size_t offset, std::size_t len, MonoTime now,
                Output& out);
  // A datagram received from `from`; the whole of buf is the datagram.
  // Replies (handshake response, cookie reply, keepalive) and packets that
  // were waiting for the session are appended to out.
  Step OnDatagram(std::span<std::uint8_t> buf, const AddrPort& from, MonoTime now, Output& out);
  // The inner IP packet a data message carries, read without taking the
  // message: it is opened into scratch with its session's key, and nothing
  // changes (the replay window, the peer, its endpoint and counters), so
  // OnDatagram later takes it as if unseen. Empty when the datagram is no
  // data message that opens now (a handshake message, a keepalive, an
  // unknown or expired session, a forgery) or scratch is too small for it.
  // Thread-safe like OnDatagram.
  std::span<const std::uint8_t> Peek(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> scratch,
                                     MonoTime now) const;

  // ---- timers --------------------------------------------------------------
  // Handshake retries, rekeying, keepalives and key expiry that are due.
  void OnTimer(MonoTime now, Output& out);
  // The earliest time OnTimer has work to do, as far as known now;
  // MonoTime::max() when none. Traffic only adds deadlines at least one
  // second ahead, so re-reading this once a second misses nothing.
  MonoTime NextTimer(MonoTime now) const;

  // Starts a handshake with the peer now (rate limits still apply).
  void Initiate(PeerId peer, MonoTime now, Output& out);
  // The peer's endpoint was just moved by configuration: a handshake still
  // waiting for its answer goes again at once to the new endpoint (the old
  // one may be the reason it got none), instead of after its retry delay.
  void EndpointMoved(PeerId peer, MonoTime now, Output& out);
  // Sends a keepalive now; without a session, the handshake that the
  // keepalive then follows.
  void Keepalive(PeerId peer, MonoTime now, Output& out);

  // ---- counters ------------------------------------------------------------
  WallTime LastHandshake(PeerId peer) const;
  std::uint64_t RxBytes(PeerId peer) const;
  std::uint64_t TxBytes(PeerId peer) const;
  // Datagrams and packets the data path dropped, per reason.
  DropCounts Drops() const;
  // Counts a drop of the data path outside the core (the device's).
  void NoteDrop(DropReason r);

  struct State;  // the implementation's own

 private:
  std::unique_ptr<State> s_;
};

}  // namespace velmo::wg
