// Handshake messages of the Core: initiations with their junk, responses,
// cookie replies, and the load rule that asks for cookies.
#include <chrono>
#include <cstring>

#include "wg/core_state.h"

namespace velmo::wg {

Timestamp Core::State::NextTimestamp() {
  // The clock is read before the lock, so threads can get past the lock out of order; the clamp
  // below covers that too. With 1000 as the last value, readings of 900 and 950 become 1001 and
  // 1002.
  std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall->Wall().time_since_epoch()).count();
  std::lock_guard lock(ts_mu);
  // Strictly increasing, even when the wall clock steps back: the peer
  // rejects an initiation that is not newer than the last one it saw.
  if (nanos <= last_ts_nanos) nanos = last_ts_nanos + 1;
  last_ts_nanos = nanos;
  return Tai64n(nanos);
}

// Returns true once an initiation is in out; on false nothing was emitted. It changes peer fields
// that the handlers below guard with the peer's mu, and does not take that lock itself.
bool Core::State::SendInitiation(const Snapshot& s, PeerState& p, MonoTime now, bool retry, Output& out) {
  if (!s.self.valid || !p.endpoint.IsValid()) return false;
  if (!retry && p.has_initiation_sent && now - p.last_initiation_sent < kRekeyTimeout) return false;

  std::shared_ptr<PeerState> self_ref = s.Find(p.id);
  if (!self_ref) return false;
  HandshakeState hs;
  std::uint8_t body[kInitiationSize] = {};
  std::uint32_t index = NewIndex(self_ref, nullptr);
  // Built in a local state, so on failure a handshake already in flight keeps its index and just
  // the new one is given back.
  if (!CreateInitiation(s.self, p.keys, index, NextTimestamp(), hs, std::span<std::uint8_t, 148>(body, 148))) {
    DropIndex(index);
    return false;
  }
  // The old index must be dropped before p.hs is overwritten, since p.hs is what remembers it. A
  // late response to the earlier initiation is then refused.
  if (p.phase != PeerState::Phase::None) DropIndex(p.hs.local_index);
  p.hs = hs;
  hs.Wipe();
  p.phase = PeerState::Phase::InitiationSent;

  // Special junk first, then plain junk, then the initiation itself.
  const Obfuscation& o = s.obfs;
  auto secs = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(wall->Wall().time_since_epoch()).count());
  for (const auto& t : o.i) {
    if (t.Empty()) continue;
    auto& d = Emit(p, p.endpoint, t.Size(), out, now);
    FillSpecialJunk(t, secs, d.bytes.data());
  }
  for (std::uint32_t n = 0; n < o.jc; ++n) {
    auto& d = Emit(p, p.endpoint, FastRandomIn(o.jmin, o.jmax), out, now);
    FastRandomBytes(d.bytes);
  }
  auto& d = Emit(p, p.endpoint, o.s1 + kInitiationSize, out, now);
  std::uint8_t* m = d.bytes.data() + o.s1;
  std::memcpy(m, body, kInitiationSize);
  // The MACs cover the message from its type on, so body and type must be in place first. With s1
  // = 10 the message starts at byte 10 of the datagram.
  WritePrefixAndType(o, MsgKind::Initiation, d.bytes.data());
  p.cookies.AddMacs(std::span<std::uint8_t>(m, kInitiationSize), now);
  Wipe(body);

  p.last_initiation_sent = now;
  p.has_initiation_sent = true;
  // A retry within a running attempt keeps the start time, so the attempt's age counts from its
  // first initiation.
  if (!retry || !p.retrying) p.attempt_started = now;
  p.retrying = true;
  p.retransmit_due = now + RetransmitDelay();
  NoteSent(p, false, now);
  return true;
}

void Core::State::MaybeInitiate(const Snapshot& s, PeerState& p, MonoTime now, Output& out) {
  SendInitiation(s, p, now, false, out);
}

// Counts calls in a one-second window. With a limit of 50, call 51 turns load on for a second from
// that moment, and further calls in the window extend it, so the state can outlast the window's
// reset.
bool Core::State::UnderLoad(MonoTime now) {
  std::lock_guard lock(load_mu);
  if (now - load_window >= std::chrono::seconds(1) || now < load_window) {
    load_window = now;
    load_count = 0;
  }
  if (++load_count > opts.handshakes_per_second) under_load_until = now + std::chrono::seconds(1);
  return now < under_load_until;
}

void Core::State::SendCookieReply(const Snapshot& s, std::span<const std::uint8_t> m, const AddrPort& to,
                                  MonoTime now, Output& out) {
  auto& d = out.Add(kNoPeer, to, s.obfs.s3 + kCookieSize);
  WritePrefixAndType(s.obfs, MsgKind::Cookie, d.bytes.data());
  std::uint8_t* r = d.bytes.data() + s.obfs.s3;
  std::memset(r + 4, 0, kCookieSize - 4);
  checker.CreateReply(m, to, now, std::span<std::uint8_t, 64>(r, 64));
}

// Checks run from cheap to costly: MAC1, the load rule, the static key, then the timestamp under
// the peer's lock. m must start at the message itself, past any prefix, and hold at least 148
// bytes, since its length is not checked here.
Core::Step Core::State::HandleInitiation(const Snapshot& s, std::span<std::uint8_t> m, const AddrPort& from,
                                         MonoTime now, Output& out) {
  Step st;
  if (!checker.CheckMac1(m)) return st;
  // UnderLoad comes first in the condition so that an initiation with a valid MAC1 is counted even
  // when its MAC2 would pass.
  if (UnderLoad(now) && !checker.CheckMac2(m, from, now)) {
    SendCookieReply(s, m, from, now, out);
    st.verdict = Verdict::Control;
    return st;
  }
  auto msg148 = std::span<const std::uint8_t, 148>(m.data(), 148);
  HandshakeState hs;
  Key remote{};
  if (!OpenInitiationStatic(s.self, msg148, hs, remote)) return st;
  std::shared_ptr<PeerState> p = s.FindKey(remote);
  if (!p) {
    hs.Wipe();
    return st;
  }
  std::lock_guard lock(p->mu);
  Timestamp ts{};
  if (p->removed || !OpenInitiationTimestamp(p->keys, msg148, hs, ts)) {
    hs.Wipe();
    return st;
  }
  // An initiation must be newer than the last one (a replay is not), and
  // initiations closer together than the flood gap are ignored.
  if ((p->has_timestamp && !TimestampAfter(ts, p->last_timestamp)) ||
      (p->has_initiation_consumed && now - p->last_initiation_consumed < kMinInitiationGap)) {
    hs.Wipe();
    return st;
  }
  p->last_timestamp = ts;
  p->has_timestamp = true;
  p->last_initiation_consumed = now;
  p->has_initiation_consumed = true;

  // Answer at once. A handshake of our own in flight gives way.
  if (p->phase != PeerState::Phase::None) DropIndex(p->hs.local_index);
  // Clearing the phase right after the index is dropped keeps a failure below from leaving the
  // peer tied to an index it no longer owns.
  p->phase = PeerState::Phase::None;
  std::uint32_t index = NewIndex(p, nullptr);
  std::uint8_t body[kResponseSize] = {};
  SessionKeys keys;
  if (!CreateResponse(p->keys, index, hs, std::span<std::uint8_t, 92>(body, 92), keys)) {
    DropIndex(index);
    hs.Wipe();
    return st;
  }
  hs.Wipe();
  auto kp = NewKeypair(p, keys, false, index, LoadLE32(m.data() + msg::kSender), now);
  Wipe(keys.send);
  Wipe(keys.recv);
  InstallKeypair(*p, kp);

  st.authenticated = true;
  st.roamed = p->endpoint != from;
  p->endpoint = from;
  p->Changed();
  NoteReceived(*p, m.size() + s.obfs.s1, now);

  auto& d = Emit(*p, from, s.obfs.s2 + kResponseSize, out, now);
  std::uint8_t* r = d.bytes.data() + s.obfs.s2;
  std::memcpy(r, body, kResponseSize);
  Wipe(body);
  WritePrefixAndType(s.obfs, MsgKind::Response, d.bytes.data());
  p->cookies.AddMacs(std::span<std::uint8_t>(r, kResponseSize), now);
  NoteSent(*p, false, now);

  st.verdict = Verdict::Control;
  st.peer = p->id;
  return st;
}

Core::Step Core::State::HandleResponse(const Snapshot& s, std::span<std::uint8_t> m, const AddrPort& from,
                                       MonoTime now, Output& out) {
  Step st;
  if (!checker.CheckMac1(m)) return st;
  if (UnderLoad(now) && !checker.CheckMac2(m, from, now)) {
    SendCookieReply(s, m, from, now, out);
    st.verdict = Verdict::Control;
    return st;
  }
  std::uint32_t receiver = LoadLE32(m.data() + msg::kRespReceiver);
  IndexEntry e;
  // An index that already belongs to a keypair has finished its handshake, so a repeated response
  // stops here.
  if (!Lookup(receiver, e) || e.keypair) return st;
  std::shared_ptr<PeerState> p = e.peer.lock();
  if (!p) return st;
  std::lock_guard lock(p->mu);
  // Lookup ran without the peer's lock, so a newer initiation may have replaced the handshake
  // since; the index comparison catches that.
  if (p->removed || p->phase != PeerState::Phase::InitiationSent || p->hs.local_index != receiver) return st;
  SessionKeys keys;
  if (!OpenResponse(s.self, p->keys, std::span<const std::uint8_t, 92>(m.data(), 92), p->hs, keys)) return st;
  // The handshake's index lives on as the keypair's, so it is not dropped; remote_index has to be
  // read before the wipe below.
  auto kp = NewKeypair(p, keys, true, receiver, p->hs.remote_index, now);
  Wipe(keys.send);
  Wipe(keys.recv);
  p->hs.Wipe();
  p->phase = PeerState::Phase::None;
  p->retrying = false;
  InstallKeypair(*p, kp);

  st.authenticated = true;
  st.roamed = p->endpoint != from;
  p->endpoint = from;
  p->Changed();
  NoteReceived(*p, m.size() + s.obfs.s2, now);
  // Packets that waited go now; without any, a keepalive confirms the
  // session to the responder.
  FlushQueue(s, *p, now, out, true);
  st.verdict = Verdict::Control;
  st.peer = p->id;
  return st;
}

// A cookie reply neither marks the step authenticated nor moves the endpoint. Keypair indexes are
// accepted too, because a response goes out with an index that its keypair has already taken over.
Core::Step Core::State::HandleCookie(const Snapshot&, std::span<std::uint8_t> m, MonoTime now) {
  Step st;
  IndexEntry e;
  if (!Lookup(LoadLE32(m.data() + msg::kCookieReceiver), e)) return st;
  std::shared_ptr<PeerState> p = e.peer.lock();
  if (!p) return st;
  std::lock_guard lock(p->mu);
  if (p->removed || !p->cookies.ConsumeReply(std::span<const std::uint8_t, 64>(m.data(), 64), now)) return st;
  st.verdict = Verdict::Control;
  st.peer = p->id;
  return st;
}

}  // namespace velmo::wg
