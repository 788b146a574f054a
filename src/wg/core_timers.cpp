// The Core's timers per peer: retransmitted initiations, keepalives, rekeys
// and the wiping of old sessions, and when a peer's next timer falls due.
#include "wg/core_state.h"

namespace velmo::wg {

void Core::State::PeerTimers(const Snapshot& s, const std::shared_ptr<PeerState>& sp, MonoTime now, Output& out) {
  PeerState& p = *sp;
  std::lock_guard lock(p.mu);
  if (p.removed) return;

  // Handshake retries, until REKEY_ATTEMPT_TIME has passed.
  if (p.retrying && now >= p.retransmit_due) {
    if (now - p.attempt_started >= kRekeyAttemptTime) {
      p.retrying = false;
      p.queue.clear();
      if (p.phase == PeerState::Phase::InitiationSent) {
        DropIndex(p.hs.local_index);
        p.hs.Wipe();
        p.phase = PeerState::Phase::None;
      }
    } else if (!SendInitiation(s, p, now, true, out)) {
      p.retransmit_due = now + RetransmitDelay();
    }
  }

  // Data went out and nothing came back: the session may be dead.
  if (p.data_sent_unanswered.IsSet() && now - p.data_sent_unanswered.Load() >= kKeepaliveTimeout + kRekeyTimeout) {
    p.data_sent_unanswered.Clear();
    MaybeInitiate(s, p, now, out);
  }

  // Data came in and we sent nothing back: a passive keepalive.
  if (p.data_recv_unanswered.IsSet() && now - p.data_recv_unanswered.Load() >= kKeepaliveTimeout) {
    p.data_recv_unanswered.Clear();
    SendKeepalive(s, p, now, out);
  }

  // Persistent keepalive: something every interval, either way.
  if (p.keepalive > Duration::zero() && p.endpoint.IsValid() &&
      (!p.last_traversal.IsSet() || now - p.last_traversal.Load() >= p.keepalive)) {
    if (!p.last_traversal.IsSet()) p.last_traversal.Store(now);  // one attempt per interval without a session
    SendKeepalive(s, p, now, out);
    p.last_traversal.Store(now);
  }

  // Sessions are erased when no handshake renewed them for a long time.
  if (p.has_session && now - p.session_derived >= kZeroKeysAfter) WipeSessions(p);
}

MonoTime Core::State::PeerNextTimer(const PeerState& p) const {
  std::lock_guard lock(p.mu);
  MonoTime t = MonoTime::max();
  if (p.removed) return t;
  if (p.retrying) t = std::min(t, p.retransmit_due);
  if (p.data_sent_unanswered.IsSet()) t = std::min(t, p.data_sent_unanswered.Load() + kKeepaliveTimeout + kRekeyTimeout);
  if (p.data_recv_unanswered.IsSet()) t = std::min(t, p.data_recv_unanswered.Load() + kKeepaliveTimeout);
  if (p.keepalive > Duration::zero() && p.endpoint.IsValid())
    t = std::min(t, p.last_traversal.IsSet() ? p.last_traversal.Load() + p.keepalive : MonoTime::min());
  if (p.has_session) t = std::min(t, p.session_derived + kZeroKeysAfter);
  return t;
}

}  // namespace velmo::wg
