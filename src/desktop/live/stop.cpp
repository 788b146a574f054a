// The end of a live session: its teardown and summary, the match report,
// the page's stop and the service's end.
#include "desktop/live/live.h"

#include "apitypes/apitypes_json.h"
#include "desktop/live/shared.h"
#include "desktop/live/match.h"
#include "desktop/core/texts.h"
#include "desktop/live/watchers/wifi_session.h"
#include "session/changelock.h"

namespace velmo::desktop {

using namespace live_detail;

namespace {

// Cancels a start that is connecting and waits, within the env's startWait,
// until it has let the slot go; App::mu held through lk.
void cancelStartLocked(App& app, std::unique_lock<std::mutex>& lk) {
  auto slot = slotLocked(app);
  if (!slot->starting) return;
  slot->cancelStart();
  if (!slot->freed.wait_for(lk, envOf(app).startWait, [&] { return !slot->starting; }))
    app.log.Warn("stop: the start did not end in time; it closes its session itself");
}

}  // namespace

SummaryView LiveRecord::tearDown(const Context& c) {
  // One budget, c's, for the whole teardown. The monitor's end gets half of
  // it at most; Close gets what is left (its disconnect never goes on a
  // spent context); each restore after it the rest, never less than
  // kRestoreFloor, since it must reach the system.
  auto own = [&c] {
    return Context::WithTimeout(Context::Background(), std::max(c.Remaining().value_or(kStopFor), kRestoreFloor));
  };
  // The monitor ends before the connection session closes, so that the
  // live ping never reads a closed session; the other tasks end on the
  // cancelled context, and what they ask of the session after Close it
  // refuses as closed.
  cancel_();
  {
    const std::optional<Duration> left = c.Remaining();
    auto parent = std::const_pointer_cast<Context>(c.shared_from_this());
    auto [wctx, wcancel] = left ? Context::WithTimeout(parent, *left / 2) : Context::WithCancel(parent);
    if (!session::WaitWithin(*wctx, tasksMu_, tasksDone_, [this] { return !monitorRunning_; }))
      a.log.Warn("live session: the monitor still runs at the disconnect");
    wcancel();
  }
  // The other tasks are joined by the App (they run on its live slot); each
  // holds the record until its task ends.

  transport::Stats stats;
  if (auto st = sess->Stats()) stats = *st;
  apitypes::RouteInfo route = sess->Route();
  apitypes::ConnectResponse reply = sess->Response();
  {
    if (auto r = sess->Close(c); !r) a.log.Warn("disconnect", {{"error", r.error()}});
  }
  // The adapter is gone: a start waiting for it goes on.
  noteClosed();
  std::string gameName = g.Name.empty() ? game : g.Name;
  const LiveEnv& env = envOf(a);

  SummaryView s;
  {
    std::lock_guard lk(mu);
    SummaryFigures f = summarize(history.all());
    s.Game = game;
    s.GameName = gameName;
    s.RegionName = view.RegionName;
    s.Failovers = failovers;
    s.Samples = f.samples;
    s.AvgO = f.avgO;
    s.AvgD = f.avgD;
    s.JitO = f.jitO;
    s.JitD = f.jitD;
    s.LossO = f.lossO;
    s.LossD = f.lossD;
    std::string exitID = view.Exit, exitCity = view.ExitCity;
    if (!routes.active.empty()) {
      s.RegionName.clear();
      exitID.clear();
      exitCity.clear();
      for (const auto& v : view.Apps)
        if (v.Game == game && v.Region == routes.active) {
          s.RegionName = v.RegionName;
          exitID = v.Exit;
          exitCity = v.ExitCity;
          break;
        }
    } else if (view.Adaptive) {
      s.RegionName = texts::kAllServersOfGame;
    }
    s.Route = exitID == view.Edge ? view.EdgeCity : Cat(view.EdgeCity, " → ", exitCity);
    s.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(a.clock().Now() - started).count();
    s.RxBytes = stats.RxBytes;
    s.TxBytes = stats.TxBytes;
    s.Saved = stats.Antiloss.Saved();
    if (reply.Tunnel.Relay) s.Relay = relayView(*reply.Tunnel.Relay, stats.Antiloss);

    MatchInput in;
    in.appVersion = a.opts.Version;
    in.game = game;
    in.viewRegion = view.Region;
    in.viewExit = view.Exit;
    in.active = routes.active;
    in.activeFrom = activeFrom;
    for (const auto& v : view.Apps)
      in.viewApps.push_back(apitypes::AppRoute{.Game = v.Game, .Name = v.RegionName, .Region = v.Region, .Exit = v.Exit});
    in.edge = route.Edge;
    in.durationMs = s.DurationMs;
    in.all = history.all();
    in.copies = stats.Antiloss;
    in.failovers = failovers;
    if (home.gateway.IsValid())
      in.home = MatchInput::Home{
          .link = home.link, .router = home.router, .silent = homeState.silent, .spikyChecks = homeState.spiky};
    in.relay = reply.Tunnel.Relay;
    in.throttled = !slowed.empty();
    for (const auto& part : env.matchParts) part(*this, in);
    match = buildMatch(in);

    if (match) {
      s.MedO = match->Via.MedianMs;
      s.P95O = match->Via.P95Ms;
      s.MedD = match->ISP.MedianMs;
      s.P95D = match->ISP.P95Ms;
      if (match->Home) {
        json::Json h = json::Json::object();
        h["link"] = match->Home->Link;
        h["router"] = match->Home->Router;
        h["silent"] = false;
        h["spiky"] = match->Home->Spiky;
        if (match->Home->Ping.MedianMs != 0) h["median_ms"] = match->Home->Ping.MedianMs;
        if (match->Home->Ping.P95Ms != 0) h["p95_ms"] = match->Home->Ping.P95Ms;
        if (match->Home->WiFi) {
          if (auto worst = wifi ? wifi->worstLocked() : std::nullopt) h["wifi"] = worst->summary();
          if (match->Home->WiFi->GameMode) h["game_mode"] = true;
          if (match->Home->WiFi->Priority) h["priority"] = true;
        }
        s.Home = RawJSON{json::Dump(h)};
      }
      s.Background = match->Background;
    } else if (env.homeViewLocked) {
      s.Home = env.homeViewLocked(*this);
    }
    stopped = true;
  }

  if (unprioritize) unprioritize();
  if (env.stopWiFi) {
    auto [wctx, wcancel] = own();
    env.stopWiFi(*this, *wctx);
    wcancel();
  }
  restoreUpdates();
  return s;
}

void sendMatch(App& app, const std::optional<apitypes::MatchReport>& m) {
  if (!m) return;
  auto api = app.api;
  ContextPtr ctx = app.tasks();
  Clock* clock = &app.clock();
  Logger log = app.log;
  apitypes::MatchReport report = *m;
  std::lock_guard lk(app.mu);
  slotLocked(app)->spawn([api, ctx, clock, log, report] {
    sendMatchTries(ctx, *clock, log, report,
                   [api](const Context& c, const apitypes::MatchReport& r) { return api->Match(c, r); });
  });
}

// Tears down a session taken out of the live slot within kStopFor, sends its
// match report and keeps its summary as the last one; also runs under App::mu
// beside that.
static SummaryView stopAndKeep(App& app, LiveRecord& s, const std::function<void()>& also = {}) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kStopFor);
  SummaryView sum = s.tearDown(*ctx);
  cancel();
  std::optional<apitypes::MatchReport> m;
  {
    std::lock_guard lk(s.mu);
    m = s.match;
  }
  sendMatch(app, m);
  RawJSON js{ToJSON(sum)};
  if (app.opts.env.hooks.rememberLast) app.opts.env.hooks.rememberLast(app, s, js);
  {
    std::lock_guard lk(app.mu);
    app.last = js;
    if (also) also();
  }
  return sum;
}

Result<SummaryView> stopLive(App& app) {
  LiveCall call(app);
  std::shared_ptr<LiveSession> taken;
  {
    std::unique_lock lk(app.mu);
    ++slotLocked(app)->stops;  // a start still waiting for the slot ends too
    cancelStartLocked(app, lk);
    taken = std::move(app.live);
    app.live.reset();
    // A session the service has just ended is still being torn down: its
    // summary, not the one before it, answers this stop.
    if (!taken && app.ending.load() > 0) {
      auto slot = slotLocked(app);
      if (!slot->freed.wait_for(lk, kEndWait, [&] { return app.ending.load() == 0 || app.closing(); }))
        app.log.Warn("stop: the session's end did not finish in time");
    }
  }
  app.noteAlive();
  if (taken) {
    auto s = std::dynamic_pointer_cast<LiveRecord>(taken);
    if (!s) {
      taken->Stop(kStopFor);
      return SummaryView{.Game = taken->Game()};
    }
    SummaryView sum = stopAndKeep(app, *s);
    app.log.Info("session stopped", {{"duration", Duration(std::chrono::milliseconds(sum.DurationMs))},
                                     {"avg_o", sum.AvgO},
                                     {"avg_d", sum.AvgD},
                                     {"loss_o", sum.LossO},
                                     {"loss_d", sum.LossD}});
    return sum;
  }
  RawJSON last;
  {
    std::lock_guard lk(app.mu);
    last = app.last;
  }
  if (!last.empty())
    if (auto r = FromJSON<SummaryView>(last.text)) return *r;
  return Fail(UIFail("not_running", texts::kNotRunning));
}

Result<SummaryView> stopPlay(App& app) {
  const LiveEnv& env = envOf(app);
  if (env.mainOff) env.mainOff(app);
  return stopLive(app);
}

void endLive(App& app, const std::shared_ptr<LiveRecord>& s, const std::string& reason) {
  // Raised before the session leaves the slot, so that the main screen's
  // watcher never sees neither a session nor an end in progress.
  // Lowered under mu, so that a stop waiting for this end sees it.
  app.ending.fetch_add(1);
  struct Lower {
    App& a;
    ~Lower() {
      // Told under mu, keeping no hold on the slot: a stop that returns on
      // this may let the App go, and with it the slot, which joins this
      // thread.
      std::lock_guard lk(a.mu);
      a.ending.fetch_sub(1);
      slotLocked(a)->freed.notify_all();
    }
  } lower{app};
  {
    std::lock_guard lk(app.mu);
    if (!s || app.live.get() != static_cast<LiveSession*>(s.get())) return;
    app.live.reset();
    // With the session gone the page's next poll tells why, not after the
    // teardown: the first answer without a session carries the reason.
    app.ended = reason;
    app.cache.account.reset();
  }
  app.noteAlive();
  const LiveEnv& env = envOf(app);
  if (env.mainSessionEnded) env.mainSessionEnded(app, *s, reason);
  stopAndKeep(app, *s);
  app.log.Info("session ended by the control plane", {{"reason", reason}});
}

}  // namespace velmo::desktop
