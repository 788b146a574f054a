// The Core's receive path: datagrams from the network classified and opened.
#include <algorithm>
#include <cstring>

#include "wg/core.h"
#include "wg/core_state.h"

namespace velmo::wg {

// Classifies a received datagram and carries it to a verdict. OnDatagram tries the handshake
// reading first and falls back to the transport one; OpenData finds the session and decrypts
// without changing the peer. ReceiveTransport builds on it, adding the replay check, session
// confirmation, roaming and the inner packet checks, while Peek only parses the result. Classify
// has to come before OpenData, which reads the header fields without checking the datagram's size.
std::optional<DropReason> Core::State::OpenData(const Snapshot& s, std::span<const std::uint8_t> d, std::uint8_t* out,
                                                MonoTime now, OpenedData& o) const {
  const std::size_t off = s.obfs.s4;
  o.counter = LoadLE64(d.data() + off + msg::kDataCounter);
  if (!LookupCached(LoadLE32(d.data() + off + msg::kDataReceiver), o.kp, o.peer)) return DropReason::NoKeypair;
  if (now - o.kp->created >= kRejectAfterTime || o.counter >= kRejectAfterMessages) return DropReason::Expired;
  auto ct = d.subspan(off + kTransportHeader);
  if (!AeadOpen(o.kp->keys.recv, o.counter, ct, {}, out)) return DropReason::Authentication;
  o.plain = ct.size() - kTagSize;
  return std::nullopt;
}

Core::Step Core::State::ReceiveTransport(const Snapshot& s, std::span<std::uint8_t> d, const AddrPort& from,
                                         MonoTime now, Output& out) {
  Step st;
  const std::size_t off = s.obfs.s4;
  std::uint8_t* ct = d.data() + off + kTransportHeader;
  OpenedData o;
  if (auto why = OpenData(s, d, ct, now, o)) {
    drops.Note(*why);
    return st;
  }
  Keypair& kp = *o.kp;
  PeerState& p = *o.peer;
  {
    // The window sees only counters whose tag has verified; otherwise a forged datagram with a
    // high counter could move it on and shut out genuine messages.
    std::lock_guard lock(kp.replay_mu);
    if (!kp.replay.Accept(o.counter, kRejectAfterMessages)) {
      drops.Note(DropReason::Replayed);
      return st;
    }
  }
  const std::size_t plain = o.plain;
  // Refreshing a stale entry takes the peer's mutex, so this has to come before p.mu is locked
  // below.
  PeerCacheEntry& c = PeerCache(uid, p);
  // These conditions are read without the peer's mutex to keep the usual path free of it, so each
  // is checked again once the lock is held.
  bool confirm = !kp.confirmed.load(std::memory_order_acquire);
  bool late = kp.initiator && now - kp.created >= kRekeyOnReceiveAge &&
              !p.rekey_on_receive_sent.load(std::memory_order_relaxed);
  if (confirm || late || c.endpoint != from) {
    std::lock_guard lock(p.mu);
    if (p.removed) {
      drops.Note(DropReason::NoKeypair);  // its peer was just removed
      return st;
    }
    // Two threads may both have seen the session unconfirmed; the second finds it moved out of
    // next and does not rotate the slots again.
    if (confirm && p.next.get() == &kp) {
      // The initiator's first message on the new session confirms it.
      DropKeypair(p.previous);
      // The replaced session stays in previous, so messages the peer sealed with it earlier can
      // still be opened.
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      kp.confirmed.store(true, std::memory_order_release);
      p.retrying = false;
      // An initiation of our own still in flight is given up, along with its index, now that a
      // session stands.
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
    // The exchange lets only one of several threads ask for the handshake.
    if (late && p.current.get() == &kp && !p.rekey_on_receive_sent.exchange(true)) MaybeInitiate(s, p, now, out);
  }
  // Set before the payload is looked at, so a packet dropped below is still reported as
  // authenticated.
  st.authenticated = true;
  st.peer = p.id;
  NoteReceived(p, d.size(), now);
  if (plain == 0) {
    st.verdict = Verdict::Control;  // a keepalive
    return st;
  }
  // Keepalives have returned above, so only messages with a payload set this stamp.
  p.data_recv_unanswered.StoreIfUnset(now);
  IpInfo ip = ParseIp(ct, plain);
  if (!WholePacket(ip, plain)) {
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
  // The length in the IP header leaves out the padding: a 50-byte packet sealed as 64 bytes comes
  // out as 50.
  st.size = ip.total;
  return st;
}

// Neither replay nor the source's allowed prefixes are checked here, so OnDatagram may still drop
// a packet that this returns.
std::span<const std::uint8_t> Core::Peek(std::span<const std::uint8_t> d, std::span<std::uint8_t> scratch,
                                         MonoTime now) const {
  const State& S = *s_;
  const Snapshot& s = S.DataSnap();
  if (!s.self.valid || !Classify(s.obfs, d).transport) return {};
  // Classify saw room for the header and a tag; a keepalive carries nothing.
  const std::size_t plain = d.size() - s.obfs.s4 - kTransportHeader - kTagSize;
  State::OpenedData o;
  // The size test has to precede OpenData, which writes plain bytes to scratch without knowing its
  // size.
  if (plain == 0 || plain > scratch.size() || S.OpenData(s, d, scratch.data(), now, o)) return {};
  IpInfo ip = ParseIp(scratch.data(), plain);
  if (!WholePacket(ip, plain)) return {};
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
