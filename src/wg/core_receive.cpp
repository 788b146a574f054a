// The Core's receive path: datagrams from the network classified and opened.
#include <algorithm>
#include <cstring>

#include "wg/core.h"
#include "wg/core_state.h"

namespace velmo::wg {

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

std::span<const std::uint8_t> Core::Peek(std::span<const std::uint8_t> d, std::span<std::uint8_t> scratch,
                                         MonoTime now) const {
  const State& S = *s_;
  const Snapshot& s = S.DataSnap();
  if (!s.self.valid || !Classify(s.obfs, d).transport) return {};
  const std::size_t off = s.obfs.s4;
  const std::size_t ct_len = d.size() - off - kTransportHeader;
  if (ct_len <= kTagSize || ct_len - kTagSize > scratch.size()) return {};
  std::uint32_t receiver = LoadLE32(d.data() + off + msg::kDataReceiver);
  std::uint64_t counter = LoadLE64(d.data() + off + msg::kDataCounter);
  Keypair* kp = nullptr;
  PeerState* p = nullptr;
  if (!S.LookupCached(receiver, kp, p)) return {};
  if (now - kp->created >= kRejectAfterTime || counter >= kRejectAfterMessages) return {};
  if (!AeadOpen(kp->keys.recv, counter, d.subspan(off + kTransportHeader, ct_len), {}, scratch.data())) return {};
  const std::size_t plain = ct_len - kTagSize;
  IpInfo ip = ParseIp(scratch.data(), plain);
  if (ip.version == 0 || ip.total > plain || ip.total < (ip.version == 4 ? 20u : 40u)) return {};
  return scratch.first(ip.total);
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

}  // namespace velmo::wg
