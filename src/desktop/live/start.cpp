// The start of a live session: the rules, regions and targets it asks for,
// the connect, the view the page gets and the session's first events.
#include "desktop/live/live.h"

#include <algorithm>

#include "apiclient/errors.h"
#include "base/strings.h"
#include "desktop/live/forecast.h"
#include "desktop/games/games.h"
#include "desktop/live/watchers/hints.h"
#include "desktop/live/plan.h"
#include "desktop/live/shared.h"
#include "desktop/live/pinger.h"
#include "desktop/live/watchers/priority.h"
#include "desktop/live/region_city.h"
#include "desktop/core/texts.h"
#include "desktop/live/watchers/transit_lock.h"
#include "learn/watch.h"

namespace velmo::desktop {

using namespace live_detail;

namespace {

constexpr Duration kAttempt = std::chrono::seconds(45);

// Holds the live slot for one start; frees it on every way out.
class Reservation {
 public:
  Reservation(App& app, std::shared_ptr<LiveSlot> slot, CancelFunc cancel)
      : app_(app), slot_(std::move(slot)), cancel_(std::move(cancel)) {}
  ~Reservation() {
    {
      std::lock_guard lk(app_.mu);
      slot_->starting = false;
      slot_->cancelStart = CancelFunc();
    }
    slot_->freed.notify_all();
    cancel_();
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

 private:
  App& app_;
  std::shared_ptr<LiveSlot> slot_;
  CancelFunc cancel_;
};

struct Attempt {
  std::unique_ptr<ConnSession> sess;
  std::vector<std::string> regions;
};

}  // namespace

Error startFail(App& app, const Error& e) {
  if (FindUI(e)) return e;
  if (apiclient::Code(e).empty()) {
    app.log.Error("start", {{"error", e}});
    if (e.Is(Errc::Permission))
      return UIFail("admin", texts::kNeedAdmin);
    // An answer of the service that came broken is told as its own, not
    // as the tunnel's failure.
    if (!e.Is(Errc::Unavailable) && !e.Is(Errc::Timeout) && !e.Is(Errc::Protocol))
      return UIFail("tunnel", Cat(texts::kTunnelFailed, e.Text()));
  }
  return app.apiFail(e, texts::kStartStep);
}

namespace {

Result<Attempt> startSession(App& app, const std::shared_ptr<LiveRecord>& s, const ContextPtr& parent,
                             const std::vector<std::string>& regions, const std::vector<std::string>& apps,
                             const std::function<std::vector<IPAddr>()>& hold, const std::vector<Prefix>& block,
                             const StartOptions& o) {
  if (regions.empty()) return Fail(UIFail("no_route", texts::kNoRoute));
  const LiveEnv& env = envOf(app);
  const bool lead = o.programsFirst && o.game != kProgramsGame;
  const std::string gameCity = o.game == kProgramsGame ? o.city : o.gameCity;
  TargetInput in{.game = o.game, .regions = regions, .apps = apps, .extra = o.extra, .lead = lead, .city = o.city,
                 .gameCity = gameCity};

  for (std::size_t budget : {kTargetBudget, kRetryBudget}) {
    TargetPlan plan = planTargets(in, budget);
    session::Options so;
    so.API = app.api;
    {
      std::lock_guard lk(app.mu);
      so.Identity = app.id;
    }
    so.Request.Hold = true;
    so.Request.Split = !s->programs.empty();
    so.Request.ExitCity = lead ? o.city : gameCity;
    so.Request.Apps = plan.apps;
    so.IfName = "Velmo";
    so.Log = app.log;
    LiveRecord* raw = s.get();
    so.OnEvent = [raw](const session::Event& e) { raw->onEvent(e); };
    so.Block = block;
    App* a = &app;
    so.Reauth = [a](const Context& c) { return a->reRegister(c); };
    // An abandoned connect's disconnect ends before the App goes.
    so.Background = [a](std::function<void()> work) { return a->spawn(std::move(work)); };
    so.Hold = hold;
    if (!s->programs.empty()) so.Split = session::SplitOptions{.Programs = s->programs};

    std::vector<std::string> with;
    for (const auto& t : plan.apps)
      if (t.Region.empty() && std::find(apps.begin(), apps.end(), t.Game) != apps.end()) with.push_back(t.Game);

    auto [ctx, cancel] = Context::WithTimeout(parent, kAttempt);
    app.log.Info("starting", {{"game", o.game},
                              {"regions", join(plan.regions, ",")},
                              {"with", join(with, ",")},
                              {"blocked", static_cast<std::int64_t>(block.size())},
                              {"hint", s->hintCity},
                              {"whole", join(s->programs, ",")},
                              {"city", o.city}});
    auto connect = [&](session::Options opts) -> Result<std::unique_ptr<ConnSession>> {
      if (env.connect) return env.connect(*ctx, std::move(opts));
      auto r = session::Start(*ctx, std::move(opts));
      if (!r) return std::unexpected(r.error());
      return wrapSession(std::move(*r));
    };
    auto r = connect(so);
    if (!r && apiclient::IsUnauthorized(r.error())) {
      if (auto rr = app.reRegister(); !rr) {
        cancel();
        return Fail(app.apiFail(rr.error(), texts::kStartStep));
      }
      {
        std::lock_guard lk(app.mu);
        so.Identity = app.id;
      }
      r = connect(so);
    }
    cancel();
    if (r) return Attempt{std::move(*r), plan.regions};
    const std::string code = apiclient::Code(r.error());
    if (code == "too_many_apps" && budget == kTargetBudget) continue;
    if (code == "unknown_game" && !s->programs.empty()) {
      app.log.Warn("the control plane does not take whole programs", {{"error", r.error()}});
      return Fail(UIFail("server_old", texts::kServerTooOld));
    }
    return Fail(startFail(app, r.error()));
  }
  return Fail(UIFail("no_route", texts::kNoRoute));  // not reached
}

bool obfuscated(const awg::Params& p) { return !(p == awg::Params{}); }

// Takes the live slot for a start, waiting for a start that holds it and,
// within kEndWait, for a session's end or stop in progress (its adapter and
// its disconnect go first). While a session runs, gives its view and takes
// nothing (cancel is called then). Once the window has closed, when a stop
// came since the caller counted stops, or when ctx ended (its caller wakes
// the slot then), takes nothing and sets closed.
std::optional<desktop::StartView> takeSlot(App& app, std::uint64_t stops, std::shared_ptr<LiveSlot>& slot,
                                           const Context& ctx, const CancelFunc& cancel, bool& closed) {
  std::unique_lock lk(app.mu);
  slot = slotLocked(app);
  const auto endBy = std::chrono::steady_clock::now() + kEndWait;
  bool waited = false;
  for (;;) {
    if (app.closing() || slot->stops != stops || ctx.Done()) {
      cancel();
      closed = true;
      return std::nullopt;
    }
    if (app.live) {
      cancel();
      if (auto ls = liveLocked(app)) return ls->copyView();
      return desktop::StartView{.Game = app.live->Game()};
    }
    if (slot->starting) {
      slot->freed.wait(lk);
      continue;
    }
    // The service's end of the last session, or a stop of it, still tears
    // it down.
    auto tearing = [&] { return app.ending.load() > 0 || slot->open > 0; };
    if (!tearing()) break;
    if (!waited) app.log.Info("start: waits for the last session's end");
    waited = true;
    if (slot->freed.wait_until(lk, endBy) == std::cv_status::timeout && tearing()) {
      app.log.Warn("start: the last session's end did not finish in time");
      break;
    }
  }
  slot->starting = true;
  slot->cancelStart = cancel;
  return std::nullopt;
}

// The page's view of a session just connected with reply; target gets the
// live ping's target of the view's region.
desktop::StartView connectedView(App& app, const StartOptions& o, const LiveRecord& s, const rules::Game& rules,
                                 const std::map<std::string, std::string>& names,
                                 const std::vector<std::string>& regions, const EstimateView* forecast,
                                 bool automatic, bool locked, const apitypes::ConnectResponse& reply,
                                 AddrPort& target) {
  desktop::StartView v;
  v.Game = o.game;
  v.Region = regions.empty() ? std::string() : regions[0];
  v.Edge = reply.Route.Edge;
  v.Exit = reply.Route.Exit;
  v.EdgeCity = app.city(v.Edge);
  v.ExitCity = app.city(v.Exit);
  v.StartedAt = UnixMillis(s.startedWall);
  v.Auto = automatic;
  v.Locked = locked;
  v.Servers = static_cast<std::int64_t>(s.servers.size());
  v.Adaptive = automatic && s.servers.size() > 1;
  v.Protocol = obfuscated(reply.Tunnel.Obfuscation) ? "AmneziaWG" : "WireGuard";
  if (const auto& hops = reply.Route.Backup.Hops; hops.size() >= 2 && hops[1] != reply.Route.Edge)
    v.Backup = app.city(hops[1]);
  if (reply.Tunnel.Relay && reply.Tunnel.Antiloss) v.Relay = relayName(*reply.Tunnel.Relay);
  v.Apps = appViews(rules, names, reply.Apps, [&](const std::string& id) { return app.city(id); });
  if (forecast && !forecast->Best.empty())
    for (const auto& sv : s.servers)
      if (sv.id == forecast->Best) {
        v.Region = forecast->Best;
        break;
      }
  for (const auto& av : v.Apps)
    if (av.Game == o.game && av.Region == v.Region) {
      v.RegionName = av.RegionName;
      v.Exit = av.Exit;
      v.ExitCity = av.ExitCity;
    }
  if (auto t = liveTarget(rules, v.Region)) target = *t;
  if (forecast)
    for (const auto& r : forecast->Regions)
      if (r.ID == v.Region) {
        v.Direct = r.Direct;
        v.Via = r.Via;
        v.Links = r.Links;
      }
  return v;
}

// The session's first events: how its route was chosen and what goes
// through it.
void firstEvents(LiveRecord& s, const desktop::StartView& v, const StartOptions& o, const rules::Game& rules,
                 const std::vector<std::string>& procs, bool automatic, bool whole) {
  if (v.Adaptive)
    s.event("info", Cat(texts::kAdaptiveReady, v.Servers, ")"),
             Cat(texts::kAdaptiveReadyNote,
                 adaptiveNote(v.Apps, o.game), "."));
  if (v.Locked) {
    std::string owner = lookOf(o.game, rules.Name).Owner;
    s.event("info", Cat(texts::kMatchServer, regionCity(v.RegionName)),
             Cat(texts::kChosenByYou, owner.empty() ? std::string(texts::kOfTheGame) : owner,
                 texts::kClosedWhileRunning));
  } else if (!s.hintCity.empty()) {
    bool running = std::any_of(procs.begin(), procs.end(), [](const std::string& p) { return !learn::pidsNamed(p).empty(); });
    HintEvent he = hintEvent(rules.Name, regionCity(v.RegionName), running);
    s.event(he.kind, he.text, he.note);
  } else if (!automatic && whole) {
    s.event("info", texts::kGamePicksCity,
             Cat(rules.Name, texts::kDoesNotLetPick, regionCity(v.RegionName), texts::kInItsSettings));
  }
  if (!v.Relay.empty()) s.event("good", Cat(texts::kSecondEntry, v.Relay), texts::kRelayNote);
  if (s.sess->Split())
    s.event("good", Cat(texts::kProgramsWhole, join(s.programs, ", ")), texts::kProgramsWholeNote);
}

// A chosen region goes into the game's own settings file (the session keeps
// the city it holds); the automatic choice puts the game's file back unless
// the user keeps a region for the game.
void placeHint(App& app, LiveRecord& s, const StartOptions& o, bool automatic) {
  const Hooks& hooks = app.opts.env.hooks;
  if (!automatic) {
    if (hooks.applyGameHint) s.hintCity = hooks.applyGameHint(app, o.game, o.region);
  } else {
    std::string saved;
    {
      std::lock_guard lk(app.mu);
      if (auto it = app.st.Set.Regions.find(o.game); it != app.st.Set.Regions.end()) saved = it->second;
    }
    if ((saved.empty() || saved == "auto") && hooks.restoreGameHints) hooks.restoreGameHints(app, o.game);
  }
}

// Raises the process priority for the match; the session keeps the undo.
void raiseForMatch(App& app, const LiveEnv& env, LiveRecord& s) {
  if (env.raisePriority) {
    if (auto r = env.raisePriority()) s.unprioritize = *r;
    else app.log.Warn("raise the priority for the match", {{"error", r.error()}});
  } else {
    auto pp = std::shared_ptr<ProcessPriority>(NewProcessPriority());
    Raised r = raisePriority(*pp);
    if (r.error) app.log.Warn("raise the priority for the match", {{"error", *r.error}});
    s.unprioritize = [pp, undo = r.undo] { undo(); };
  }
}

}  // namespace

namespace {

// A start holding the live slot, on cctx, which a stop or the App's end
// cancels.
Result<LiveStarted> startReserved(App& app, const StartOptions& o, const ContextPtr& cctx) {
  const LiveEnv& env = envOf(app);

  if (!app.signedIn()) return Fail(UIFail("unauthorized", texts::kSignIn));

  GameCatalog::List list;
  if (auto c = app.catalog->catalog(cctx)) list = *c;
  std::span<const apitypes::GameSummary> catalog;
  if (list) catalog = *list;
  GameRulesFn gameRules = [&](std::string_view id) { return app.catalog->gameRules(cctx, std::string(id)); };
  auto sr = sessionRules(o.game, catalog, app.wholeOK(), gameRules);
  if (!sr) return Fail(sr.error());
  const rules::Game& rules = sr->rules;
  const bool whole = sr->whole;

  std::shared_ptr<const EstimateView> forecast;
  if (!rules.Regions.empty() && rules.Regions[0].ID != kSplitRegion) {
    // The forecast ends with the start: a stop does not wait for it.
    if (auto e = app.Estimate(o.game, false, cctx)) forecast = *e;
    else if (!cctx->Done()) app.log.Warn("start without a forecast", {{"error", e.error()}});
  }
  if (cctx->Done()) return Fail(UIFail("not_running", texts::kNotRunning));
  const bool automatic = o.region.empty() || o.region == "auto";
  std::vector<std::string> apps = cleanApps(o.game, o.apps);
  std::vector<RegionForecast> fc;
  if (forecast)
    for (const auto& r : forecast->Regions) fc.push_back(RegionForecast{r.ID, r.Via, r.Error});
  std::vector<std::string> picked = pickRegions(rules.Regions, forecast ? &fc : nullptr, o.region);
  std::vector<Prefix> block;
  if (!automatic && picked.size() == 1 && !whole) block = regionLock(rules, picked[0]);

  std::map<std::string, std::string> names;
  for (const auto& id : apps)
    if (auto r = gameRules(id)) names[id] = r->Name;
  for (const auto& [k, v] : o.names) names[k] = v;

  std::string savedProc;
  {
    std::lock_guard lk(app.mu);
    if (auto it = app.st.Set.GameProcs.find(o.game); it != app.st.Set.GameProcs.end()) savedProc = it->second;
  }
  std::vector<std::string> procs = sessionProcs(rules, savedProc);
  std::vector<std::string> programs = wholePrograms(whole, o.game, procs, catalog, o.programs);

  auto s = std::make_shared<LiveRecord>(app, o.game, rules, names, procs, programs);
  // A region kept by blocking the others gets the short path of the
  // forecast while a match runs there.
  if (forecast && !block.empty()) {
    std::lock_guard lk(s->mu);
    s->routes.lock = makeLock(*forecast, picked[0], true);
  }

  placeHint(app, *s, o, automatic);

  std::function<std::vector<IPAddr>()> hold;
  if (env.preListen) hold = env.preListen(*s);

  auto at = startSession(app, s, cctx, picked, apps, hold, block, o);
  if (!at) return Fail(at.error());
  s->sess = std::move(at->sess);
  s->noteOpen();
  if (cctx->Done()) {
    // Stopped while the connect completed: the tunnel goes at once and the
    // start ends as cancelled, not as a session.
    auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), kStopFor);
    if (auto r = s->sess->Close(*dctx); !r) app.log.Warn("disconnect", {{"error", r.error()}});
    dcancel();
    s->noteClosed();
    return Fail(UIFail("not_running", texts::kNotRunning));
  }
  s->started = app.clock().Now();
  s->startedWall = app.clock().Wall();
  const apitypes::ConnectResponse reply = s->sess->Response();
  s->servers = serversOf(rules, reply.Apps);

  AddrPort target;
  desktop::StartView v = connectedView(app, o, *s, rules, names, at->regions, forecast.get(), automatic, !block.empty(),
                                       reply, target);
  {
    std::lock_guard lk(s->mu);
    s->view = v;
    s->targetAddr = target;
    s->routes.game = o.game;
  }
  if (target.Addr().IsValid() && s->whole())
    if (auto r = s->sess->Follow({target.Addr()}); !r) app.log.Warn("live ping: follow the target", {{"error", r.error()}});

  firstEvents(*s, v, o, rules, procs, automatic, whole);
  if (env.heldMatch) env.heldMatch(*s, reply);
  s->slowUpdates();

  raiseForMatch(app, env, *s);

  IPAddr from = env.physicalSource ? env.physicalSource(reply.Tunnel.Peer.Endpoint)
                                   : physicalSource(reply.Tunnel.Peer.Endpoint);
  HomeLink home = env.detectHome ? env.detectHome(from) : HomeLink{};
  {
    std::lock_guard lk(s->mu);
    s->src = from;
    s->home = home;
    s->homeState.home = HomeNet{.gw = home.gateway, .link = home.link, .luid = home.adapter};
  }
  if (env.startWiFi) env.startWiFi(*s, reply.Tunnel.Priority);

  // The App's tasks context: an App that goes without a stop ends them too
  // before it joins them.
  auto [tctx, tcancel] = Context::WithCancel(app.tasks());
  s->runTasks(tctx, tcancel);

  bool kept;
  {
    std::lock_guard lk(app.mu);
    // A stop or the window's close that came after the last look at cctx
    // found no session to end: this one must not outlive them.
    kept = !cctx->Done() && !app.closing();
    if (kept) {
      app.live = s;
      if (o.game != kProgramsGame) {
        app.st.Set.LastGame = o.game;
        app.saveState();
      }
    }
  }
  if (!kept) {
    (void)s->Stop(kStopFor);
    return Fail(UIFail("not_running", texts::kNotRunning));
  }
  app.noteAlive();
  desktop::StartView out = s->copyView();
  app.log.Info("session started", {{"game", rules.Name},
                                   {"edge", out.Edge},
                                   {"exit", out.Exit},
                                   {"apps", static_cast<std::int64_t>(out.Apps.size())},
                                   {"adaptive", out.Adaptive}});
  return LiveStarted{out, s};
}

}  // namespace

namespace {

// The stops asked so far: a start ends when one comes after this count.
std::uint64_t stopsSoFar(App& app) {
  std::lock_guard lk(app.mu);
  return slotLocked(app)->stops;
}

// The start of a caller that counted stops when it began, within parent
// (unset: the App's tasks).
Result<LiveStarted> startSince(App& app, StartOptions o, std::uint64_t stops, const ContextPtr& parent = nullptr) {
  LiveCall call(app);
  auto [cctx, ccancel] = Context::WithCancel(parent ? parent : app.tasks());
  std::shared_ptr<LiveSlot> slot;
  bool closed = false;
  if (auto running = takeSlot(app, stops, slot, *cctx, ccancel, closed)) return LiveStarted{*running, nullptr};
  if (closed) return Fail(UIFail("not_running", texts::kNotRunning));
  Reservation reserved(app, slot, ccancel);
  auto r = startReserved(app, o, cctx);
  // A start that a stop or the App's own end cancelled ends as not running,
  // whatever step it was at and whatever that step made of the cancel.
  if (!r && cctx->Done()) return Fail(UIFail("not_running", texts::kNotRunning));
  return r;
}

}  // namespace

Result<LiveStarted> startLiveRecord(App& app, StartOptions o, const ContextPtr& parent) {
  return startSince(app, std::move(o), stopsSoFar(app), parent);
}

Result<desktop::StartView> startLive(App& app, StartOptions o) {
  auto r = startLiveRecord(app, std::move(o));
  if (!r) return Fail(r.error());
  return std::move(r->view);
}

Result<desktop::StartView> startPlay(App& app, const std::string& game, const std::string& region,
                                 const std::vector<std::string>& apps) {
  LiveCall call(app);
  const LiveEnv& env = envOf(app);
  // Counted before the main screen's lock is waited for: a Stop pressed
  // meanwhile ends this start as well.
  const std::uint64_t stops = stopsSoFar(app);
  auto viewOf = [](Result<LiveStarted> r) -> Result<desktop::StartView> {
    if (!r) return Fail(r.error());
    return std::move(r->view);
  };
  if (env.mainOn && env.mainOn(app)) {
    std::shared_ptr<void> op;
    if (env.mainTakeOver) {
      auto held = env.mainTakeOver(app);
      if (!held) return Fail(held.error());
      op = std::move(*held);
    }
    if (stopsSoFar(app) != stops) return Fail(UIFail("not_running", texts::kNotRunning));
    std::vector<std::string> all = apps;
    if (env.mainApps)
      for (auto& x : env.mainApps(app)) all.push_back(std::move(x));
    // The main screen's session stopped for this start is one stop of its
    // own; any other is a Stop pressed meanwhile.
    std::uint64_t own = stops;
    if (env.mainYieldInOp && env.mainYieldInOp(app)) ++own;
    return viewOf(startSince(app, StartOptions{.game = game, .region = region, .apps = std::move(all)}, own));
  }
  return viewOf(startSince(app, StartOptions{.game = game, .region = region, .apps = apps}, stops));
}

}  // namespace velmo::desktop
