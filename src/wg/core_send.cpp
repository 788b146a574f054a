// The Core's send path: packets from the TUN device sealed for their peer, and
// the queue of a peer without a session.
#include <algorithm>
#include <cstring>

#include "wg/core.h"
#include "wg/core_state.h"

namespace velmo::wg {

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

}  // namespace velmo::wg
