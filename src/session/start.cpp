// Start and Close of a session, and what both share: the options' defaults,
// the events and the accessors.
#include <algorithm>
#include <system_error>
#include <utility>

#include "apiclient/errors.h"
#include "base/detached.h"
#include "session/env.h"
#include "session/routes.h"
#include "session/split.h"

namespace velmo::session {

Options withDefaults(Options o) {
  if (o.IfName.empty()) o.IfName = kDefaultIfName;
  if (o.Log.Discards()) o.Log = DefaultLogger();
  if (o.FailAfter <= Duration::zero()) o.FailAfter = kDefaultFailAfter;
  if (o.ConnectTimeout <= Duration::zero()) o.ConnectTimeout = kDefaultConnectTimeout;
  return o;
}

Session::Session(Options opts, std::shared_ptr<Env> env) : opts_(std::move(opts)), env_(std::move(env)) {}

Session::~Session() { (void)Close(*Context::Background()); }

Result<std::vector<apitypes::EdgeProbe>> measureEdges(Env& env, const Context& ctx,
                                                      const std::vector<std::string>& exclude,
                                                      const std::map<std::string, double>& nearest) {
  auto parent = std::const_pointer_cast<Context>(ctx.shared_from_this());
  auto [mctx, cancel] = Context::WithTimeout(parent, measureBudget(ctx));
  auto probes = env.probeEdges(*mctx, exclude, nearest);
  cancel();
  return probes;
}

// Tells the service of a connect request that may have reached it.
void abandoned(const std::shared_ptr<Env>& env, const Options& opts) {
  auto work = [env, log = opts.Log] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kAbandonedDisconnect);
    if (auto r = env->disconnect(*ctx); !r) log.Warn("disconnect", {{"error", r.error()}});
    cancel();
  };
  if (opts.Background) {
    if (auto r = opts.Background(work); !r) {
      opts.Log.Warn("disconnect: runs in line", {{"error", r.error()}});
      work();
    }
    return;
  }
  try {
    StartDetached(work);
  } catch (const std::system_error&) {
    work();
  }
}

Result<std::unique_ptr<Session>> startWith(const Context& ctx, Options opts, Env parts) {
  // 1-2. Defaults and the request as it is sent.
  opts = withDefaults(std::move(opts));
  if (!parts.clock) parts.clock = &SystemClock();
  if (!parts.sleep) {
    Clock* clock = parts.clock;
    parts.sleep = [clock](const Context& c, Duration d) { return clock->Sleep(c, d); };
  }
  auto shared = std::make_shared<Env>(std::move(parts));
  Env& env = *shared;
  const Logger log = opts.Log;
  apitypes::ConnectRequest req = opts.Request;
  req.Mode = "game";
  req.Probes.clear();

  // 3. The edges as this computer sees them.
  std::vector<apitypes::EdgeProbe> measured;
  if (auto probes = measureEdges(env, ctx, {}, {}); !probes) {
    log.Warn("edge measurement failed, the control plane will choose without it", {{"error", probes.error()}});
  } else {
    measured = std::move(*probes);
    req.Probes = measured;
  }

  // 4. The connect request, never on a context that has ended. Plainly
  // refused by the service, it leaves nothing to undo. Any other failure
  // (the caller stopped or ran out of time, the answer came broken, cut or
  // not at all) may have reached the service, which then counts the device
  // as connected until told otherwise: the disconnect goes off the caller's
  // path with a deadline of its own, and the caller has its answer at once.
  if (ctx.Done()) return Fail(Error::Wrap("connect", ctx.Err()));
  auto reply = env.connect(ctx, req);
  if (!reply) {
    if (!refusedByService(reply.error())) abandoned(shared, opts);
    return Fail(reply.error());
  }

  // From here on every failure tells the service once.
  auto disconnect = [&env] { (void)env.disconnect(*Context::Background()); };
  if (auto ok = checkReply(*reply); !ok) {
    disconnect();
    return Fail(ok.error());
  }

  // 5. The adapter.
  auto tun = env.createTun(opts.IfName, static_cast<int>(reply->Tunnel.MTU));
  if (!tun) {
    disconnect();
    // Only a refusal for want of rights is told as one: an interface of that
    // name that is not ours says so itself.
    return Fail(tun.error().Is(Errc::Permission) ? "create TUN (administrator/root rights needed)" : "create TUN",
                tun.error());
  }

  // 6. Split mode: the split device on the adapter, under the tunnel device.
  std::unique_ptr<SplitTunnel> st;
  std::shared_ptr<wg::Tun> under = *tun;
  if (opts.Split) {
    auto made = newSplitTunnel(ctx, env, *tun, *reply, opts);
    if (!made) {
      (void)(*tun)->Close();
      disconnect();
      return Fail(made.error());
    }
    st = std::move(*made);
    under = st->dev;
  }

  // 7-8. The packet counter and the tunnel device over it.
  auto dev = env.newTunnel(under, opts.Identity.PrivateKey, log);
  if (!dev) {
    (void)under->Close();
    disconnect();
    return Fail(dev.error());
  }
  std::unique_ptr<Tunnel> wg = std::move(*dev);

  auto s = std::unique_ptr<Session>(new Session(std::move(opts), shared));
  s->opts_.Request.Mode = "game";
  s->resp_ = std::move(*reply);
  s->split_ = std::move(st);
  const apitypes::ConnectResponse& r = s->resp_;

  // 9-10. The peer on the endpoint that answered last.
  std::size_t index = startPort(r);
  if (auto ok = wg->SetPeer(s->peerFor(r, index)); !ok) {
    wg->Close();
    disconnect();
    return Fail(ok.error());
  }

  // 11. Addresses held out of the tunnel from the start.
  std::vector<IPAddr> held;
  if (s->opts_.Hold) held = sortedAddrs(s->opts_.Hold());

  // 12. The adapter's address, MTU and routes.
  s->noteUncarried(r);
  auto iface = s->split_ ? s->split_->configure(env, **tun, r, held)
                         : s->env_->configure(**tun, r.Tunnel.Address,
                                              static_cast<std::uint32_t>(r.Tunnel.MTU), routesOf(r, s->opts_.Block, held));
  if (!iface) {
    wg->Close();
    disconnect();
    return Fail(iface.error());
  }

  // 13. The session, with a task context of its own: the caller's deadline
  // bounds the start, not the session's life.
  s->wg_ = std::move(wg);
  s->iface_ = std::move(*iface);
  s->adapterDev_ = *tun;
  std::tie(s->taskCtx_, s->cancel_) = Context::WithCancel(Context::Background());
  s->port_ = index;
  s->tried_ = 1;
  s->hold_ = std::move(held);

  // 14-15.
  s->noteEdges(measured);
  s->emit("connected", Cat("edge ", r.Route.Edge, ", exit ", r.Route.Exit, ", ", s->wg_->Name()), r.Route);

  // 16. The health task.
  Session* self = s.get();
  s->tasks_ = s->split_ ? 2 : 1;
  s->watch_ = std::thread([self, ctx = s->taskCtx_] {
    self->watch(ctx);
    self->taskEnded();
  });
  if (s->split_)
    s->adapter_ = std::thread([self, ctx = s->taskCtx_] {
      self->watchAdapter(ctx);
      self->taskEnded();
    });
  return s;
}

Result<void> Session::Close(const Context& ctx) {
  for (const std::thread* t : {&watch_, &adapter_})
    if (t->joinable() && t->get_id() == std::this_thread::get_id())
      return Fail(Errc::Invalid, "session: Close called from the session's own task");
  std::lock_guard lk(closeMu_);
  if (closed_) return Ok();
  closed_ = true;
  if (!wg_) return Ok();  // never started
  // Cancels the tasks, with a failover's requests and re-registration, and
  // every refresh (bound to the task context), so that none of them sends
  // a connect request after the disconnect.
  cancel_();

  // The tasks and a refresh or hold change in progress get half of what
  // ctx has left; the disconnect then has the rest, and never less than
  // kCloseDisconnect, however long the waits took.
  const std::optional<Duration> left = ctx.Remaining();
  auto parent = std::const_pointer_cast<Context>(ctx.shared_from_this());
  auto [wctx, wcancel] = left ? Context::WithTimeout(parent, *left / 2) : Context::WithCancel(parent);
  const bool ended = WaitWithin(*wctx, tasksMu_, tasksCv_, [this] { return tasks_ == 0; });
  const bool locked = ended && change_.Lock(*wctx, "close");
  wcancel();
  if (!locked) opts_.Log.Warn("session close: tasks still running at the disconnect", {{"tasks_ended", ended}});

  Result<void> r = Ok();
  {
    const std::optional<Duration> rest = ctx.Remaining();
    auto [dctx, dcancel] =
        Context::WithTimeout(Context::Background(), rest ? std::max(*rest, kCloseDisconnect) : kAbandonedDisconnect);
    r = env_->disconnect(*dctx);
    dcancel();
  }

  // The adapter goes only once nothing else uses it: the cancelled tasks
  // and holders end promptly.
  if (watch_.joinable()) watch_.join();
  if (adapter_.joinable()) adapter_.join();
  if (!locked) change_.lock();
  ChangeHold change(change_);
  down_ = true;
  if (iface_) (void)iface_->Close();
  wg_->Close();
  return r;
}

void Session::taskEnded() {
  {
    std::lock_guard lk(tasksMu_);
    --tasks_;
  }
  tasksCv_.notify_all();
}

void Session::bound(const Context& ctx, Bound& b) const {
  auto parent = std::const_pointer_cast<Context>(ctx.shared_from_this());
  std::tie(b.ctx, b.cancel) = Context::WithCancel(parent);
  b.life = taskCtx_;
  b.id = b.life->OnDone([cancel = b.cancel] { cancel(); });
}

Session::Bound::~Bound() {
  if (life) life->RemoveOnDone(id);
  cancel();
}

apitypes::RouteInfo Session::Route() const {
  std::lock_guard lk(mu_);
  return resp_.Route;
}

apitypes::ConnectResponse Session::Response() const {
  std::lock_guard lk(mu_);
  return resp_;
}

std::vector<apitypes::AppTarget> Session::Apps() const {
  std::lock_guard lk(mu_);
  return opts_.Request.Apps;
}

Result<transport::Stats> Session::Stats() const { return wg_->Stats(); }

std::map<IPAddr, std::uint64_t> Session::Packets() const { return wg_->Packets(); }

Result<void> Session::SetGamePriority(bool on) { return wg_->SetGamePriority(on); }

transport::Peer Session::peerFor(const apitypes::ConnectResponse& reply, std::size_t index) const {
  // In split mode the split device chooses what enters the tunnel, so the
  // peer carries everything; routed mode keeps the reply's prefixes.
  transport::Peer p = peerOf(reply, index);
  if (split_) p.AllowedIPs = {Prefix(IPAddr::V4(0, 0, 0, 0), 0)};
  return p;
}

std::vector<IPAddr> Session::held() const {
  std::lock_guard lk(mu_);
  return hold_;
}

void Session::noteEdges(const std::vector<apitypes::EdgeProbe>& probes) {
  std::lock_guard lk(mu_);
  for (const auto& p : probes) edgeRTT_[p.Edge] = p.Metrics.RTTMs;
}

std::map<std::string, double> Session::edgeRTTs() const {
  std::lock_guard lk(mu_);
  return edgeRTT_;
}

void Session::emit(const std::string& kind, const std::string& message, const apitypes::RouteInfo& route) {
  emitPorts(kind, message, 0, 0, route);
}

void Session::emitPorts(const std::string& kind, const std::string& message, std::uint16_t from, std::uint16_t to,
                        const apitypes::RouteInfo& route) {
  opts_.Log.Info(Cat("session ", kind), {{"message", message}});
  if (!opts_.OnEvent) return;
  Event ev;
  ev.Time = env_->clock->Wall();
  ev.Kind = kind;
  ev.Message = message;
  ev.Route = route;
  {
    std::lock_guard lk(mu_);
    ev.Relay = resp_.Tunnel.Relay;
  }
  ev.From = from;
  ev.To = to;
  opts_.OnEvent(ev);
}

bool Session::sleep(const Context& ctx, Duration d) const { return env_->sleep(ctx, d); }

}  // namespace velmo::session
