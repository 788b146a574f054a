// The health task: a UDP echo through the tunnel every 100 ms, a port switch
// when a round never answered and the edge has an untried port, and a
// failover to another edge otherwise.
#include <atomic>
#include <thread>

#include "apiclient/errors.h"
#include "session/env.h"
#include "session/routes.h"

namespace velmo::session {

void Session::watch(ContextPtr ctx) {
  // The edge was reported as not answering and nothing was heard through
  // the tunnel since (a failover to another edge changes nothing: that edge
  // is not heard yet either): the next round's first answer tells so.
  std::atomic<bool> unanswered{false};
  while (!ctx->Done()) {
    // 1. The target, the edge's round trip and the endpoint in use.
    AddrPort target;
    double rtt = 0;
    std::size_t index = 0;
    std::string edge;
    {
      std::lock_guard lk(mu_);
      target = AddrPort(resp_.Tunnel.Gateway, resp_.Tunnel.ProbePort);
      edge = resp_.Route.Edge;
      if (auto it = edgeRTT_.find(resp_.Route.Edge); it != edgeRTT_.end()) rtt = it->second;
      index = port_;
    }

    // 2. The prober.
    auto prober = env_->dialProbe(target);
    if (!prober) {
      opts_.Log.Warn("health probe", {{"error", prober.error()}});
      sleep(*ctx, kDialPause);
      continue;
    }

    // 3-4. The round runs until it is lost or the session closes. A lost
    // round ends `lost`, a child of ctx, so one wait covers both.
    HealthRound round(opts_.FailAfter, opts_.ConnectTimeout, index);
    auto [lost, signal] = Context::WithCancel(ctx);
    auto [roundCtx, stop] = Context::WithCancel(ctx);
    probe::RunConfig cfg;
    cfg.Interval = kProbeInterval;
    cfg.Timeout = healthTimeout(rtt);
    std::atomic<bool> roundLost{false};
    probe::SampleFunc handler = [this, &round, &roundLost, &unanswered, signal = signal](const probe::Sample& s) {
      bool missed = s.Lost || silentEdge();
      switch (round.Note(missed)) {
        case HealthRound::Verdict::Lost:
          roundLost.store(true);
          signal();
          break;
        case HealthRound::Verdict::FirstAnswer:
          answered(round.index);
          if (unanswered.exchange(false)) answersAgain();
          break;
        case HealthRound::Verdict::None:
          break;
      }
    };
    Error runErr;
    std::thread runner([&, p = prober->get(), rc = roundCtx, signal = signal] {
      if (auto r = env_->runProbes(*rc, *p, handler, cfg); !r) runErr = r.error();
      signal();
    });
    lost->Wait();
    stop();
    runner.join();
    prober->reset();
    if (ctx->Done()) break;
    if (!roundLost.load()) {
      // The run ended by itself (its socket failed): a new prober, not a
      // verdict on the tunnel.
      opts_.Log.Warn("health probe", {{"error", runErr.Empty() ? Error(Errc::Closed, "probe run ended") : runErr}});
      sleep(*ctx, kDialPause);
      continue;
    }

    // 5. A round that never answered tries the edge's other port first.
    // A round counts only for the edge it measured: one that a refresh or
    // another change moved away from meanwhile leaves the new edge alone.
    if (!round.answered.load() && nextPort(*ctx, edge)) continue;

    // 6-7. Otherwise another edge.
    bool degraded = false;
    auto moved = failover(ctx, edge, degraded);
    if (degraded) unanswered.store(true);
    if (moved) continue;
    const Error& err = moved.error();
    opts_.Log.Info("session failover_failed", {{"message", err.Text()}});
    if (opts_.OnEvent) {
      Event ev;
      ev.Time = env_->clock->Wall();
      ev.Kind = "failover_failed";
      ev.Message = err.Text();
      ev.Code = isReaddressed(err) ? "readdressed" : apiclient::Code(err);
      ev.Route = Route();
      opts_.OnEvent(ev);
    }
    sleep(*ctx, kFailoverPause);
  }
}

bool Session::silentEdge() const {
  {
    std::lock_guard lk(mu_);
    if (!resp_.Tunnel.Relay) return false;
  }
  WallTime last = wg_->LastDirect();
  if (last == WallTime{}) return true;
  return env_->clock->Wall() - last > kRelaySilence;
}

void Session::answered(std::size_t index) {
  portHint.store(static_cast<std::int32_t>(index));
  if (index == 0) return;
  std::uint16_t port = 0;
  apitypes::RouteInfo route;
  {
    std::lock_guard lk(mu_);
    auto eps = endpointsOf(resp_);
    if (index >= eps.size()) return;
    port = eps[index].Port();
    route = resp_.Route;
  }
  emitPorts("port_ok", Cat("edge ", route.Edge, " answers on port ", port), 0, port, route);
}

void Session::answersAgain() {
  apitypes::RouteInfo route;
  {
    std::lock_guard lk(mu_);
    route = resp_.Route;
  }
  emit("recovered", "edge " + route.Edge + " answers again", route);
}

bool Session::nextPort(const Context& ctx, const std::string& edge) {
  if (!change_.Lock(ctx, "port")) return true;  // the session closes: the loop ends
  ChangeHold change(change_);
  transport::Peer peer;
  apitypes::RouteInfo route;
  std::size_t next = 0;
  std::uint16_t from = 0, to = 0;
  {
    std::lock_guard lk(mu_);
    if (resp_.Route.Edge != edge) return true;  // moved meanwhile: a new round
    auto eps = endpointsOf(resp_);
    if (tried_ >= eps.size()) return false;
    next = (port_ + 1) % eps.size();
    from = eps[port_ % eps.size()].Port();
    to = eps[next].Port();
    peer = peerFor(resp_, next);
    route = resp_.Route;
  }
  if (auto ok = wg_->SetPeer(peer); !ok) {
    opts_.Log.Warn("session port", {{"error", ok.error()}});
    return false;
  }
  {
    std::lock_guard lk(mu_);
    port_ = next;
    ++tried_;
  }
  emitPorts("port", Cat("edge ", route.Edge, ": port ", from, " → ", to), from, to, route);
  return true;
}

Result<void> Session::failover(const ContextPtr& ctx, const std::string& edge, bool& degraded) {
  if (auto ok = change_.Lock(*ctx, "failover"); !ok) return Fail(ok.error());
  ChangeHold change(change_);
  apitypes::RouteInfo route;
  apitypes::ConnectRequest req;
  {
    std::lock_guard lk(mu_);
    route = resp_.Route;
    req = opts_.Request;
  }
  if (route.Edge != edge) return Ok();  // moved meanwhile: a new round
  const std::string oldEdge = route.Edge;
  emit("degraded", "no answer from edge " + oldEdge, route);
  degraded = true;
  // Without its adapter no edge can carry the session: it stays failing
  // instead of moving on as if another edge were reached.
  if (auto mtu = adapterDev_->MTU(); !mtu) return Fail(Error::Wrap(Errc::NotFound, "the tunnel's adapter is gone", mtu.error()));

  req.Mode = "game";
  req.Edge.clear();
  req.ExcludeEdges = {oldEdge};
  req.Probes.clear();
  if (auto probes = measureEdges(*env_, *ctx, {oldEdge}, edgeRTTs())) {
    req.Probes = *probes;
    noteEdges(*probes);
  }

  // A failover stopped during its measurement (the session closes) asks
  // the service nothing; Close's disconnect follows any request it sent.
  if (ctx->Done()) return Fail(Error::Wrap("failover", ctx->Err()));
  auto [cctx, cancel] = Context::WithTimeout(ctx, kFailoverLimit);
  auto reply = env_->connect(*cctx, req);
  if (!reply && opts_.Reauth && apiclient::IsUnauthorized(reply.error())) {
    if (auto ok = opts_.Reauth(*cctx); !ok) return Fail(ok.error());
    if (cctx->Done()) return Fail(Error::Wrap("failover", cctx->Err()));
    reply = env_->connect(*cctx, req);
  }
  cancel();
  if (!reply) return Fail(reply.error());
  if (auto ok = checkReply(*reply); !ok) return Fail(ok.error());
  const apitypes::ConnectResponse& r = *reply;

  {
    std::lock_guard lk(mu_);
    if (r.Tunnel.Address != resp_.Tunnel.Address) return Fail(errReaddressed());
  }

  std::size_t index = startPort(r);
  if (auto ok = wg_->SetPeer(peerFor(r, index)); !ok) return Fail(ok.error());
  if (auto ok = setRoutes(r, held(), "failover"); !ok) return Fail(ok.error());

  {
    std::lock_guard lk(mu_);
    resp_ = r;
    port_ = index;
    tried_ = 1;
  }
  emit("failover", Cat("edge ", oldEdge, " → ", r.Route.Edge, ", exit ", r.Route.Exit), r.Route);
  return Ok();
}

}  // namespace velmo::session
