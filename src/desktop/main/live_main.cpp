/*
 * Joins the main screen and the live session through two tables of functions. liveMainParts fills
 * the one the main screen calls; its functions that look into a session first cast it to a
 * LiveRecord, then use its connection session or the fields guarded by the record's mutex.
 * plugMainScreen fills the opposite table, through which the live session asks about the main
 * screen, takes it over or reports its own end. Where a function needs both, it calls the
 * connection session before taking the record's mutex.
 */
#include "desktop/main/live_main.h"

#include <utility>

#include "desktop/live/watchers/adaptive.h"
#include "desktop/live/plugs.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

// Null for a session of another type, so each caller checks the result before using it.
LiveRecord* ours(LiveSession& s) { return dynamic_cast<LiveRecord*>(&s); }

// The start runs within the main screen's context, so that its end cancels
// the connect; a start still waiting for the live slot (behind the last
// session's teardown) is woken to see it.
class WakeOnEnd {
 public:
  WakeOnEnd(App& app, const ContextPtr& ctx) : ctx_(ctx) {
    if (!ctx_) return;
    App* a = &app;
    // The callback notifies with App.mu held, so that a waiter checking the context under that
    // mutex cannot miss the wake between its check and its wait. It captures the App rather than
    // this guard.
    id_ = ctx_->OnDone([a] {
      std::lock_guard lk(a->mu);
      if (a->liveSlot) a->liveSlot->freed.notify_all();
    });
  }
  ~WakeOnEnd() {
    // The context can outlive the start, so the callback is taken off as soon as the start
    // returns.
    if (ctx_) ctx_->RemoveOnDone(id_);
  }
  // A copy would remove the same id a second time.
  WakeOnEnd(const WakeOnEnd&) = delete;
  WakeOnEnd& operator=(const WakeOnEnd&) = delete;

 private:
  ContextPtr ctx_;
  std::uint64_t id_ = 0;
};

}  // namespace

MainParts liveMainParts() {
  MainParts p;
  p.start = [](App& app, const ContextPtr& ctx, const MainStart& m) -> Result<std::shared_ptr<LiveSession>> {
    // A context that has already ended is refused before anything is started.
    if (ctx && ctx->Done()) return Fail(UIFail("not_running", texts::kNotRunning));
    Result<LiveStarted> r;
    {
      WakeOnEnd guard(app, ctx);
      r = startLiveRecord(app,
                          StartOptions{.game = m.game,
                                       .region = m.region,
                                       .programs = m.programs,
                                       .programsFirst = m.programsFirst,
                                       .city = m.city,
                                       .gameCity = m.gameCity,
                                       .extra = m.extra,
                                       .names = m.names},
                          ctx);
    }
    if (!r) return Fail(r.error());
    // The session this start published, even when the service has ended it
    // already; none when a session that ran before it only gave its view.
    return std::shared_ptr<LiveSession>(r->session);
  };
  p.stopLive = [](App& app) { (void)stopLive(app); };
  p.endLive = [](App& app, std::shared_ptr<LiveSession> s, const std::string& code) {
    endLive(app, std::dynamic_pointer_cast<LiveRecord>(s), code);
  };
  p.setPrograms = [](LiveSession& ls, const std::vector<std::string>& programs) {
    LiveRecord* s = ours(ls);
    if (!s || !s->sess) return;
    // A refused Pick is only logged; the record takes the new list either way.
    if (!s->sess->Pick(programs)) s->a.log.Warn("main screen: the session does not route programs whole", {});
    std::lock_guard lk(s->mu);
    s->programs = programs;
  };
  p.apps = [](LiveSession& ls) -> std::vector<apitypes::AppTarget> {
    LiveRecord* s = ours(ls);
    if (!s || !s->sess) return {};
    return s->sess->Apps();
  };
  p.rulesID = [](LiveSession& ls) -> std::string {
    LiveRecord* s = ours(ls);
    return s ? s->g.ID : std::string();
  };
  p.addNames = [](LiveSession& ls, const std::map<std::string, std::string>& names) {
    LiveRecord* s = ours(ls);
    if (!s) return;
    std::lock_guard lk(s->mu);
    // Overwrites the names given and keeps the others.
    for (const auto& [k, v] : names) s->names[k] = v;
  };
  p.refreshApps = [](LiveSession& ls, const Context& ctx, const std::vector<apitypes::AppTarget>& kept,
                     const std::vector<apitypes::AppTarget>& full) -> Result<void> {
    LiveRecord* s = ours(ls);
    if (!s || !s->sess) return Fail(Errc::Unsupported, "refresh: not a live session");
    session::RefreshResult r = s->sess->RefreshApps(ctx, kept, full);
    // Adaptive routing learns of the change only after a successful refresh; a failure returns
    // with its routes untouched.
    if (!r.New) return Fail(r.New.error());
    adaptiveOf(*s)->applyRoutes(r.Old, *r.New);
    return Ok();
  };
  p.split = [](LiveSession& ls) {
    LiveRecord* s = ours(ls);
    return s && s->sess && s->sess->Split();
  };
  p.facts = [](LiveSession& ls) -> std::optional<SessionFacts> {
    LiveRecord* s = ours(ls);
    if (!s) return std::nullopt;
    // One lock covers the samples, the names and the home view, so the facts describe a single
    // moment.
    std::lock_guard lk(s->mu);
    SessionFacts f{.all = s->history.all(), .started = s->startedWall, .game = s->game, .rulesName = s->g.Name};
    // The home figures stay unset when there is no hook or its text does not parse, and the other
    // facts are still given.
    if (const auto& env = s->a.opts.env.live; env && env->homeViewLocked)
      if (auto home = FromJSON<HomeView>(env->homeViewLocked(*s).text))
        f.home = HomeFigures{.spiky = home->Spiky, .medianMs = home->MedianMs};
    return f;
  };
  p.programsInUse = [](LiveSession& ls) {
    LiveRecord* s = ours(ls);
    if (!s || !s->sess) return;
    const apitypes::ConnectResponse reply = s->sess->Response();
    const MonoTime now = s->a.clock().Now();
    std::lock_guard lk(s->mu);
    for (const auto& r : reply.Apps)
      if (r.Game == "programs" && r.AllowedIPs.empty()) s->routes.seen[routeKey(r.Game, r.Region)] = now;
  };
  return p;
}

void plugMainScreen(LiveEnv& env) {
  if (!env.mainOn) env.mainOn = [](App& a) { return mainOn(a); };
  if (!env.mainApps) env.mainApps = [](App& a) { return mainApps(a); };
  if (!env.mainYieldInOp) env.mainYieldInOp = [](App& a) { return mainYieldInOp(a); };
  if (!env.mainTakeOver)
    env.mainTakeOver = [](App& a) -> Result<std::shared_ptr<void>> {
      auto op = mainTakeOver(a);
      if (!op) return Fail(op.error());
      // The shared pointer to void hides the operation's type from the live session but still
      // releases it properly when the last holder lets go.
      return std::shared_ptr<void>(std::move(*op));
    };
  if (!env.mainOff) env.mainOff = [](App& a) { mainOff(a); };
  if (!env.mainSessionEnded)
    env.mainSessionEnded = [](App& a, LiveRecord& s, const std::string& reason) {
      mainSessionEnded(a, static_cast<const LiveSession&>(s), reason);
    };
}

}  // namespace velmo::desktop
