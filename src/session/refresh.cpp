// Changes of a running session: new app targets, held addresses, and the
// route test.
#include "session/env.h"
#include "session/routes.h"
#include "session/split.h"

namespace velmo::session {

namespace {
Error errClosed() { return Error(Errc::Closed, "session closed"); }
}  // namespace

Result<void> Session::setRoutes(const apitypes::ConnectResponse& reply, const std::vector<IPAddr>& held,
                                const char* reason) {
  noteUncarried(reply);
  // Split mode re-applies its bypass routes and the split device's tables;
  // routed mode sets the adapter's routes.
  if (split_) return split_->setRoutes(reply, held, reason);
  return iface_->SetRoutes(routesOf(reply, opts_.Block, held));
}

void Session::noteUncarried(const apitypes::ConnectResponse& reply) {
  std::size_t allowed = 0, blocked = 0;
  (void)carried(reply.AllowedIPs, &allowed);
  (void)carried(opts_.Block, &blocked);
  if (std::pair(allowed, blocked) == uncarried_) return;
  uncarried_ = {allowed, blocked};
  if (allowed + blocked == 0) return;
  opts_.Log.Info("routes: prefixes the IPv4 tunnel cannot carry are left out",
                 {{"allowed", allowed}, {"blocked", blocked}});
}

RefreshResult Session::RefreshApps(const Context& caller, const std::vector<apitypes::AppTarget>& keep,
                                   const std::optional<std::vector<apitypes::AppTarget>>& apps) {
  // The caller's context, ended by Close as well: a refresh never keeps
  // Close waiting, and neither waits for the lock past its end.
  Bound b;
  bound(caller, b);
  const Context& ctx = *b.ctx;
  if (auto ok = change_.Lock(ctx, "refresh"); !ok) return {Response(), Fail(b.life->Done() ? errClosed() : ok.error())};
  ChangeHold change(change_);
  if (down_) return {Response(), Fail(errClosed())};
  apitypes::ConnectResponse old;
  apitypes::ConnectRequest req;
  std::size_t port = 0, tried = 1;
  std::vector<IPAddr> held;
  {
    std::lock_guard lk(mu_);
    old = resp_;
    req = opts_.Request;
    port = port_;
    tried = tried_;
    held = hold_;
  }
  if (apps) req.Apps = *apps;
  req.Mode = "game";
  req.Refresh = true;
  req.Keep = keep;
  req.Probes.clear();

  if (auto probes = measureEdges(*env_, ctx, {}, edgeRTTs())) {
    req.Probes = *probes;
    noteEdges(*probes);
  }

  // A refresh stopped during its measurement asks the service nothing.
  if (ctx.Done()) return {std::move(old), Fail(Error::Wrap("refresh", ctx.Err()))};
  auto reply = env_->connect(ctx, req);
  if (!reply) return {std::move(old), Fail(reply.error())};
  if (auto ok = checkReply(*reply); !ok) return {std::move(old), Fail(ok.error())};
  const apitypes::ConnectResponse& r = *reply;
  // The adapter keeps its address for the session's life: a reply for
  // another one is not adopted, as in a failover.
  if (r.Tunnel.Address != old.Tunnel.Address) return {std::move(old), Fail(errReaddressed())};

  bool peerChanged = r.Route.Edge != old.Route.Edge || !(r.Tunnel.Peer == old.Tunnel.Peer);
  if (peerChanged) {
    if (r.Route.Edge != old.Route.Edge || port >= endpointsOf(r).size()) {
      port = startPort(r);
      tried = 1;
    }
    if (auto ok = wg_->SetPeer(peerFor(r, port)); !ok) return {std::move(old), Fail(ok.error())};
  } else {
    // In split mode the peer keeps 0.0.0.0/0.
    if (!split_) {
      if (auto ok = wg_->SetAllowedIPs(r.Tunnel.Peer.PublicKey, r.AllowedIPs); !ok)
        return {std::move(old), Fail(ok.error())};
    }
    if (r.Tunnel.Relay != old.Tunnel.Relay) {
      if (auto ok = wg_->SetCopies(PeerOf(r)); !ok) return {std::move(old), Fail(ok.error())};
    }
  }

  if (auto ok = setRoutes(r, held, "refresh"); !ok) return {std::move(old), Fail(ok.error())};

  {
    std::lock_guard lk(mu_);
    resp_ = r;
    port_ = port;
    tried_ = tried;
    if (apps) opts_.Request.Apps = *apps;
  }
  return {std::move(old), std::move(reply)};
}

Result<bool> Session::SetHold(const std::vector<IPAddr>& addresses) {
  std::lock_guard change(change_);
  if (down_) return Fail(errClosed());
  std::vector<IPAddr> next = sortedAddrs(addresses);
  apitypes::ConnectResponse reply;
  std::vector<IPAddr> prev;
  {
    std::lock_guard lk(mu_);
    reply = resp_;
    prev = hold_;
  }
  // Split mode compares the lists: a held address also leaves the bypass
  // routes, which the prefixes alone do not show.
  bool same = split_ ? prev == next : routesOf(reply, opts_.Block, prev) == routesOf(reply, opts_.Block, next);
  if (same) {
    std::lock_guard lk(mu_);
    hold_ = std::move(next);
    return false;
  }
  if (auto ok = setRoutes(reply, next, "hold"); !ok) return Fail(ok.error());
  std::lock_guard lk(mu_);
  hold_ = std::move(next);
  return true;
}

bool Session::Tunneled(const IPAddr& address) const {
  IPAddr a = address.Unmap();
  apitypes::ConnectResponse allowed;
  std::vector<IPAddr> held;
  {
    std::lock_guard lk(mu_);
    allowed.AllowedIPs = resp_.AllowedIPs;
    held = hold_;
  }
  for (const Prefix& p : routesOf(allowed, opts_.Block, held))
    if (p.Contains(a)) return true;
  return false;
}

}  // namespace velmo::session
