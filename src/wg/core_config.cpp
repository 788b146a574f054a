// The Core's configuration: its key, obfuscation, MTU and peers, each change
// published as a new snapshot.
#include <algorithm>
#include <cstring>

#include "wg/core.h"
#include "wg/core_state.h"

namespace velmo::wg {

Core::Core(CoreOptions opts) : s_(std::make_unique<State>()) {
  s_->opts = opts;
  s_->wall = opts.wall ? opts.wall : &SystemClock();
  auto snap = std::make_shared<Snapshot>();
  snap->mtu = opts.mtu;
  s_->Publish(std::move(snap));
}

// A shared_ptr kept elsewhere could hold a PeerState alive past this object, so each peer is
// marked removed and its sessions wiped explicitly.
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
  // Setting the same key again returns here, so running sessions survive it.
  if (next->self.valid && KeysEqual(next->self.private_key, private_key)) return;
  if (IsZero(private_key)) {
    next->self.Clear();
  } else {
    next->self.Set(private_key);
  }
  // A peer with our own public key cannot be talked to.
  if (next->self.valid) {
    if (auto it = next->by_key.find(next->self.public_key); it != next->by_key.end()) {
      // This shared_ptr keeps the peer alive after the maps let go of it, so its mutex can still
      // be locked below.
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
    // The peer's keys depend on the device's identity as well, so they are computed anew, with the
    // preshared key carried over.
    p->keys.Set(next->self, p->public_key, p->keys.preshared);
    s_->WipeSessions(*p);
  }
  s_->checker.SetKeys(next->self.mac1_key, next->self.cookie_key);
  s_->Publish(std::move(next));
}

Key Core::PublicKey() const {
  // One snapshot serves both the check and the key, so a concurrent SetPrivateKey cannot come
  // between them.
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
void Core::NoteDrop(DropReason r) { s_->drops.Note(r); }

void Core::SetMTU(std::size_t mtu) {
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  // PaddedLength caps the padding at this value: with 1420, a 1415-byte packet rounds up to 1424
  // but is sealed as 1420. Zero means no cap.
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
    // Ids only count up, so a peer removed and added again gets a new id.
    p->id = s_->next_id++;
    p->public_key = cfg.public_key;
    next->peers.emplace(p->id, p);
    next->by_key.emplace(cfg.public_key, p->id);
  }
  {
    // A known peer is already visible through the published snapshot, so these changes take effect
    // at once, before Publish.
    std::lock_guard lock(p->mu);
    p->keys.Set(next->self, cfg.public_key, cfg.preshared_key);
    p->cookies.SetKeys(p->keys.mac1_key, p->keys.cookie_key);
    // An unset endpoint leaves the present one, perhaps learnt from the peer, in place.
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
  // Publishing first stops new lookups from finding the peer; threads still on an older snapshot
  // meet the removed mark once they take its mutex.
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

// Runs f under the peer's mutex without write_mu, since no snapshot is replaced. The shared_ptr
// keeps the peer valid even if it is removed meanwhile.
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
  // No Changed() here: the per-thread caches hold the session and the endpoint, not the keepalive.
  return WithPeer(*s_, k, [&](PeerState& p) { p.keepalive = d; });
}

Result<void> Core::SetPresharedKey(const Key& k, const Key& psk) {
  auto self = s_->Snap();
  // Sessions are not wiped, so one already running goes on with the keys it has.
  return WithPeer(*s_, k, [&](PeerState& p) { p.keys.Set(self->self, p.public_key, psk); });
}

Result<void> Core::SetAllowedIPs(const Key& k, const std::vector<Prefix>& ips) {
  std::lock_guard w(s_->write_mu);
  auto next = Edit(*s_);
  auto p = next->FindKey(k);
  if (!p) return Fail(Errc::NotFound, "no such peer");
  // The old prefixes go and the new ones come in the same unpublished copy, so no reader sees the
  // peer halfway. An empty list leaves it without prefixes.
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

}  // namespace velmo::wg
