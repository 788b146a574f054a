// The main screen's controller: the power switch, the apply of a changed
// plan to the running session, the watcher that brings a lost session back,
// and the hooks through which the Play screen, the service's end of a session
// and the shutdown reach the main screen.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <tuple>
#include <utility>

#include "apitypes/error.h"
#include "base/environ.h"
#include "base/strings.h"
#include "desktop/live/live.h"
#include "desktop/main/items.h"
#include "desktop/main/screen.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<LiveSession> liveNow(App& a) {
  std::lock_guard lk(a.mu);
  return a.live;
}

// A live session runs, or a start holds the live slot.
bool liveOrStarting(App& a) {
  std::lock_guard lk(a.mu);
  return a.live || (a.liveSlot && a.liveSlot->starting);
}

std::string serviceCode(const Error& e) {
  if (const auto* se = e.Find<apitypes::Error>()) return se->Code;
  return "";
}

// Stops the main screen's own session when it is the live one.
void stopOwn(App& a) {
  std::shared_ptr<LiveSession> s;
  std::shared_ptr<const MainParts> way;
  {
    std::lock_guard lk(a.mainMu);
    s = mainOf(a).sess;
    way = mainOf(a).live;
  }
  if (s && s == liveNow(a) && way->stopLive) way->stopLive(a);
}

void clearSession(App& a) {
  std::lock_guard lk(a.mainMu);
  MainState& m = mainOf(a);
  m.sess.reset();
  m.plan = MainPlan{};
}

// Closes a session that nobody owns: one that a start published after the
// main screen went off, or that never made it into the live slot (another
// session holds it). One that left an empty slot was taken out by a stop or
// the service's end, which tear it down: false then, and it is left to them.
// Like any stopped session it reports its match and leaves its card.
bool closeOrphan(App& a, const std::shared_ptr<LiveSession>& s) {
  {
    std::lock_guard lk(a.mu);
    if (a.live == s) a.live.reset();
    else if (!a.live) return false;
  }
  a.log.Info("main screen: a session that came up after the main screen went off is closed", {{"game", s->Game()}});
  LiveSession::Stopped out = s->Stop(10s);
  sendMatch(a, out.match);
  if (a.opts.env.hooks.rememberLast) a.opts.env.hooks.rememberLast(a, *s, out.summary);
  return true;
}

// While the main screen's own session runs and one of its programs runs, the
// programs' route counts as in use, so that adaptive routing's refresh keeps
// its path under the programs' connections.
void keepProgramsRoute(App& a) {
  std::shared_ptr<LiveSession> s;
  std::vector<std::string> programs;
  std::shared_ptr<const MainParts> way;
  {
    std::lock_guard lk(a.mainMu);
    const MainState& m = mainOf(a);
    s = m.sess;
    programs = m.plan.programs;
    way = m.live;
  }
  if (!s || programs.empty() || !way->programsInUse || s != liveNow(a)) return;
  const std::set<std::string> running = a.catalog->runningSet();
  if (std::none_of(programs.begin(), programs.end(), [&](const std::string& p) { return running.count(ToLower(p)) > 0; }))
    return;
  way->programsInUse(*s);
}

// A takeover waits for App.mainOp: the operation that got it first leaves
// the main screen alone.
bool preempted(App& a) {
  std::lock_guard lk(a.mainMu);
  return mainOf(a).preempt > 0;
}

// The context of the operation under way; the main screen's own when the
// caller holds App.mainOp without a MainOp.
ContextPtr opContextUnderMainMu(const MainState& m) { return m.opCtx ? m.opCtx : m.ops; }

bool opCancelledUnderMainMu(const MainState& m) { return m.opCtx && m.opCtx->Done(); }

}  // namespace

bool mainTakePendingInOp(App& a) {
  std::lock_guard lk(a.mainMu);
  MainState& m = mainOf(a);
  if (!m.pending || m.preempt > 0) return false;
  m.pending = false;
  return m.on && !m.shut;
}

namespace {

// An edit that found the operation lock held, applied once it is free. A
// failure is the view's to tell, as a failed start of the watcher is.
void mainApplyPending(App& a) {
  MainOp op(a);
  if (!mainTakePendingInOp(a)) return;
  auto r = mainApplyInOp(a);
  if (r) return;
  a.log.Warn("main screen: an edit was not applied", {{"error", r.error()}});
  std::lock_guard lk(a.mainMu);
  MainState& m = mainOf(a);
  if (m.on) m.failed = FindUI(r.error()) ? r.error() : UIFail("error", r.error().Text());
}

void mainWatch(App& a, ContextPtr ctx) {
  while (a.clock().Sleep(*ctx, kWatchEvery)) {
    MainOp op(a);
    if (ctx->Done()) break;
    if (preempted(a)) continue;
    mainCheckInOp(a);
  }
}

}  // namespace

MainState& mainOf(App& a) {
  if (!a.main) {
    auto m = std::make_shared<MainState>();
    MainParts parts = a.opts.env.hooks.mainParts ? *a.opts.env.hooks.mainParts : MainParts{};
    if (!parts.candidates) parts.candidates = [] { return learn::Candidates(); };
    if (!parts.env)
      parts.env = [](const std::string& name) { return EnvText(name); };
    if (!parts.isDir)
      parts.isDir = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::is_directory(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
      };
    if (!parts.ownExe) parts.ownExe = [] { return learn::CurrentProgramInfo()->OwnExe(); };
    m->live = std::make_shared<const MainParts>(std::move(parts));
    auto [ctx, cancel] = Context::WithCancel(a.tasks() ? a.tasks() : Context::Background());
    m->ops = ctx;
    m->endOps = cancel;
    a.main = std::move(m);
  }
  return *a.main;
}

void mainSpawn(MainState& m, std::function<void()> fn) {
  for (auto it = m.tasks.begin(); it != m.tasks.end();) {
    if (it->done->load()) {
      it->t.join();
      it = m.tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  m.tasks.push_back(MainState::Task{std::thread([fn = std::move(fn), done] {
                                      fn();
                                      done->store(true);
                                    }),
                                    done});
}

MainOp::MainOp(App& a) : a_(a), lk_(a.mainOp) { begin(); }

MainOp::MainOp(App& a, Duration within) : a_(a), lk_(a.mainOp, std::defer_lock) {
  if (within > Duration::zero() ? lk_.try_lock_for(within) : lk_.try_lock()) begin();
}

void MainOp::begin() {
  std::lock_guard lk(a_.mainMu);
  MainState& m = mainOf(a_);
  std::tie(m.opCtx, m.opCancel) = Context::WithCancel(m.ops);
}

MainOp::~MainOp() {
  if (!lk_.owns_lock()) return;
  {
    std::lock_guard lk(a_.mainMu);
    MainState& m = mainOf(a_);
    m.opCancel();
    m.opCtx.reset();
    m.opCancel = CancelFunc();
  }
  lk_.unlock();
  // An edit that came while the lock was held is applied now; one that came
  // after this look found the lock free and applied itself.
  std::lock_guard lk(a_.mainMu);
  MainState& m = mainOf(a_);
  if (!m.pending || !m.on || m.shut || m.preempt > 0) return;
  App* self = &a_;
  mainSpawn(m, [self] { mainApplyPending(*self); });
}

Result<std::unique_ptr<MainOp>> mainTakeOver(App& a) {
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    ++m.preempt;
    m.opCancel();
  }
  auto op = std::make_unique<MainOp>(a, kTakeOverWait);
  {
    std::lock_guard lk(a.mainMu);
    --mainOf(a).preempt;
  }
  if (!op->held()) return Fail(UIFail("busy", texts::kMainBusy));
  return op;
}

bool mainOn(App& a) {
  std::lock_guard lk(a.mainMu);
  return mainOf(a).on;
}

void mainSetBusy(App& a, const std::string& word) {
  std::lock_guard lk(a.mainMu);
  mainOf(a).busy = word;
}

void mainOffUnderMainMu(App& a) {
  MainState& m = mainOf(a);
  if (m.hasCancel) m.cancel();
  // A start under way ends now; what it still brings up it closes itself.
  m.opCancel();
  m.on = false;
  m.sess.reset();
  m.cancel = CancelFunc();
  m.hasCancel = false;
  m.plan = MainPlan{};
  m.busy.clear();
  ++m.gen;
}

void mainOff(App& a) {
  std::lock_guard lk(a.mainMu);
  mainOffUnderMainMu(a);
}

Result<void> mainStartInOp(App& a, const MainPlan& p) {
  if (p.empty()) return Ok();
  std::uint64_t gen;
  std::shared_ptr<const MainParts> way;
  ContextPtr ctx;
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    if (!m.on || m.shut) return Ok();
    gen = m.gen;
    way = m.live;
    ctx = opContextUnderMainMu(m);
  }
  if (!way->start) return Fail(UIFail("error", texts::kProgramsUnavailable));
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    m.inStart = true;
    m.endedInStart = nullptr;
    m.lostAtStart = nullptr;
  }
  auto r = way->start(a, ctx, startOf(p));
  std::shared_ptr<LiveSession> s = r ? *r : nullptr;
  if (!s) {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    m.inStart = false;
    m.endedInStart = nullptr;
    // A start that a takeover, a power-off or the shutdown cancelled failed
    // no plan: nothing came up, and whoever cancelled it goes on.
    return r || ctx->Done() ? Ok() : Fail(r.error());
  }
  // Until the session is recorded or left to whoever took it out of the slot,
  // the service's end of it is kept aside (inStart) and taken here: its end
  // has torn it down, and the main screen takes the end as it would for its
  // recorded session.
  auto takeEnd = [&](MainState& m) {
    const std::string why = m.endedInStartWhy;
    m.inStart = false;
    m.endedInStart = nullptr;
    if (m.gen != gen || !m.on || m.shut) return;
    m.failed.reset();
    m.ended = why;
    if (why != "readdressed") mainOffUnderMainMu(a);
  };
  std::shared_ptr<LiveSession> cur = liveNow(a);
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    if (m.endedInStart == s.get()) {
      takeEnd(m);
      return Ok();
    }
    if (m.gen == gen && m.on && !m.shut && cur == s) {
      m.sess = s;
      m.plan = p;
      m.failed.reset();
      m.ended.clear();
      m.inStart = false;
      m.endedInStart = nullptr;
      return Ok();
    }
  }
  const bool closed = closeOrphan(a, s);
  std::lock_guard lk(a.mainMu);
  MainState& m = mainOf(a);
  if (!closed && m.endedInStart == s.get()) {
    takeEnd(m);
    return Ok();
  }
  // Taken out before it could be recorded: when the service's end of it
  // comes only now, the main screen takes it as its own session's.
  if (!closed && m.gen == gen && m.on && !m.shut) m.lostAtStart = s.get();
  m.inStart = false;
  m.endedInStart = nullptr;
  return Ok();
}

void mainStopInOp(App& a) {
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    if (m.on) m.busy = "stopping";
  }
  stopOwn(a);
  mainOff(a);
}

Result<void> mainRestartInOp(App& a, const MainPlan& p) {
  stopOwn(a);
  clearSession(a);
  return mainStartInOp(a, p);
}

Result<void> setExtras(App& a, const std::shared_ptr<LiveSession>& s, const MainPlan& p) {
  std::shared_ptr<const MainParts> way;
  ContextPtr parent;
  {
    std::lock_guard lk(a.mainMu);
    way = mainOf(a).live;
    parent = opContextUnderMainMu(mainOf(a));
  }
  if (!way->apps || !way->refreshApps) return Fail(Errc::Unsupported, "refresh: the session cannot change its apps");
  RefreshLists lists = refreshLists(way->apps(*s), p, way->rulesID ? way->rulesID(*s) : std::string());
  if (way->addNames) way->addNames(*s, p.names);
  auto [ctx, cancel] = Context::WithTimeout(parent, 30s);
  auto r = way->refreshApps(*s, *ctx, lists.kept, lists.full);
  cancel();
  if (!r) {
    if (serviceCode(r.error()) == "account_blocked" && way->endLive) {
      std::lock_guard lk(a.mainMu);
      App* self = &a;
      mainSpawn(mainOf(a), [self, way, s] { way->endLive(*self, s, "account_blocked"); });
    }
    return Fail("refresh", r.error());
  }
  return Ok();
}

namespace {

// The answer of an apply whose start returned r: a start that a takeover
// cancelled brought nothing up, and when that takeover gave up meanwhile
// (none waits for the lock this apply holds) nothing runs at all, which the
// edit tells rather than an ok; the watcher tries again.
Result<void> broughtUp(App& a, Result<void> r) {
  if (!r) return r;
  std::lock_guard lk(a.mainMu);
  const MainState& m = mainOf(a);
  if (!m.on || m.shut || m.sess || m.preempt > 0 || !opCancelledUnderMainMu(m)) return r;
  return Fail(UIFail("not_running", texts::kNotRunning));
}

}  // namespace

Result<void> mainApplyInOp(App& a) {
  MainPlan np = mainPlanNow(a);
  MainPlan old;
  std::shared_ptr<LiveSession> s;
  std::shared_ptr<const MainParts> way;
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    // A power-off that completed before this apply got the lock wins.
    if (!m.on) return Ok();
    old = m.plan;
    s = m.sess;
    way = m.live;
  }
  std::shared_ptr<LiveSession> cur = liveNow(a);
  if (cur && cur != s) return Ok();
  if (np.empty()) {
    if (s && s == cur) {
      mainSetBusy(a, "changing");
      stopOwn(a);
      clearSession(a);
    }
    mainSetBusy(a, "");
    return Ok();
  }
  if (!cur) {
    // A session the service ended is still being torn down: the watcher
    // starts the new one once it is gone.
    if (a.ending.load() > 0) return Ok();
    mainSetBusy(a, "starting");
    auto r = broughtUp(a, mainStartInOp(a, np));
    mainSetBusy(a, "");
    return r;
  }
  if (!samePlan(old, np)) {
    mainSetBusy(a, "changing");
    stopOwn(a);
    clearSession(a);
    auto r = broughtUp(a, mainStartInOp(a, np));
    mainSetBusy(a, "");
    return r;
  }
  if (old.programs != np.programs && way->setPrograms) way->setPrograms(*s, np.programs);
  if (!sameExtras(old, np)) {
    mainSetBusy(a, "changing");
    if (auto r = setExtras(a, s, np); !r) {
      a.log.Warn("main screen: apps of the session", {{"error", r.error()}});
      auto rr = broughtUp(a, mainRestartInOp(a, np));
      mainSetBusy(a, "");
      return rr;
    }
  }
  std::lock_guard lk(a.mainMu);
  MainState& m = mainOf(a);
  if (m.sess == s) m.plan = std::move(np);
  m.busy.clear();
  return Ok();
}

void mainCheckInOp(App& a) {
  std::int64_t restarts;
  std::optional<MonoTime> lastTry;
  WallTime started;
  bool arrived;
  std::shared_ptr<LiveSession> own;
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    if (!m.on) return;
    restarts = m.restarts;
    lastTry = m.lastTry;
    started = m.started;
    arrived = std::exchange(m.catalogArrived, false);
    own = m.sess;
  }
  if (liveOrStarting(a)) {
    // The session was planned before the first catalogue came: its entries
    // join now.
    if (arrived && own && own == liveNow(a))
      if (auto r = mainApplyInOp(a); !r) a.log.Warn("main screen: the catalogue's entries", {{"error", r.error()}});
    keepProgramsRoute(a);
    return;
  }
  if (a.ending.load() > 0) return;
  MainPlan p = mainPlanNow(a);
  if (p.empty()) return;
  Duration backoff = std::min<Duration>(restarts * Duration(5s), Duration(60s));
  if (lastTry && a.clock().Now() - *lastTry < backoff) return;
  std::uint64_t gen;
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    if (!m.on) return;
    m.lastTry = a.clock().Now();
    m.busy = "starting";
    gen = m.gen;
  }
  auto r = mainStartInOp(a, p);
  std::lock_guard lk(a.mainMu);
  MainState& m = mainOf(a);
  if (m.gen != gen) return;  // turned off meanwhile
  m.busy.clear();
  // The Play screen took over: its start comes first, and the next try
  // follows its session.
  if (opCancelledUnderMainMu(m)) return;
  if (!r) {
    ++m.restarts;
    if (const UIError* ui = FindUI(r.error())) {
      m.failed = r.error();
      if (ui->Code == "account_blocked" || ui->Code == "unauthorized") {
        m.ended = ui->Code;
        mainOffUnderMainMu(a);
      }
    } else {
      m.failed = UIFail("error", r.error().Text());
    }
    a.log.Warn("main screen: the session did not come back", {{"error", r.error()}, {"restarts", m.restarts}});
    return;
  }
  if (a.clock().Wall() - started <= 120s) ++m.restarts;
  else m.restarts = 0;
  a.log.Info("main screen: the session came back", {{"restarts", m.restarts}});
}

Result<MainView> MainPower(App& a, bool on) {
  if (!on) {
    {
      std::lock_guard lk(a.mainMu);
      ++mainOf(a).offs;
    }
    // A start under way is cancelled. When the lock does not come in time
    // (a Play-screen start that took the main screen over holds it), the
    // main screen goes off without it: a start that returns to a changed
    // generation closes what it brought up.
    if (auto op = mainTakeOver(a)) {
      mainStopInOp(a);
    } else {
      mainSetBusy(a, "stopping");
      stopOwn(a);
      mainOff(a);
    }
    {
      std::lock_guard lk(a.mainMu);
      --mainOf(a).offs;
    }
    return MainStateView(a);
  }
  // On and staying on (no power-off under way): the state as it is. Anything
  // else is decided under the lock, after a power-off that holds it.
  auto settled = [&a] {
    std::lock_guard lk(a.mainMu);
    const MainState& m = mainOf(a);
    return m.shut || (m.on && m.offs == 0);
  };
  if (settled()) return MainStateView(a);
  MainOp op(a, kTakeOverWait);
  if (!op.held()) return Fail(UIFail("busy", texts::kMainBusy));
  {
    std::lock_guard lk(a.mainMu);
    const MainState& m = mainOf(a);
    // A power-off that went on without the lock is still stopping.
    if (m.offs > 0) return Fail(UIFail("busy", texts::kMainBusy));
  }
  if (settled()) return MainStateView(a);
  // A Play-screen session, or its start still holding the live slot.
  if (liveOrStarting(a)) return Fail(UIFail("busy", texts::kPlayBusy));
  if (!a.signedIn()) return Fail(UIFail("unauthorized", texts::kSignIn));
  MainPlan p = mainPlanNow(a);
  if (p.empty()) return Fail(UIFail("empty", texts::kMainEmpty));
  std::uint64_t gen;
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    m.on = true;
    m.busy = "starting";
    m.started = WallTime{};
    m.plan = MainPlan{};
    m.sess.reset();
    m.failed.reset();
    m.ended.clear();
    m.restarts = 0;
    m.lastTry.reset();
    gen = m.gen;
  }
  // While a session the service ended is torn down, the watcher starts ours
  // once it is gone.
  if (a.ending.load() == 0) {
    // A start that the Play screen's start cancelled returns no error: the
    // main screen stays on and its watcher follows the Play session.
    if (auto r = mainStartInOp(a, p); !r) {
      std::lock_guard lk(a.mainMu);
      if (mainOf(a).gen == gen) mainOffUnderMainMu(a);
      return Fail(r.error());
    }
  }
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    if (m.gen == gen && m.on && !m.shut) {
      auto [ctx, cancel] = Context::WithCancel(m.ops);
      m.cancel = cancel;
      m.hasCancel = true;
      m.started = a.clock().Wall();
      m.busy.clear();
      App* self = &a;
      mainSpawn(m, [self, ctx] { mainWatch(*self, ctx); });
    }
  }
  return MainStateView(a);
}

void mainShutdown(App& a, std::optional<std::chrono::steady_clock::time_point> until) {
  CancelFunc endOps;
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    m.shut = true;
    mainOffUnderMainMu(a);
    endOps = m.endOps;
  }
  endOps();
  // An operation under way ends on the cancelled context and closes what it
  // started; no new one starts after this.
  if (until) {
    std::unique_lock op(a.mainOp, std::defer_lock);
    if (!op.try_lock_until(*until)) {
      a.log.Warn("main screen: its operation goes on past the window's close");
      return;
    }
  } else {
    std::lock_guard op(a.mainOp);
  }
  std::vector<MainState::Task> tasks;
  {
    std::lock_guard lk(a.mainMu);
    tasks = std::move(mainOf(a).tasks);
    mainOf(a).tasks.clear();
  }
  for (auto& t : tasks)
    if (t.t.joinable()) t.t.join();
}

void mainEndSessions(App& a) {
  std::shared_ptr<const MainParts> way;
  {
    std::lock_guard lk(a.mainMu);
    mainOffUnderMainMu(a);
    way = mainOf(a).live;
  }
  if (way->stopLive) way->stopLive(a);
}

std::vector<std::string> mainApps(App& a) {
  std::vector<std::string> ids;
  for (const auto& it : mainItems(a))
    if (it.entry.On && it.Ruled) ids.push_back(it.Game);
  return ids;
}

bool mainYieldInOp(App& a) {
  std::shared_ptr<LiveSession> s;
  std::shared_ptr<const MainParts> way;
  {
    std::lock_guard lk(a.mainMu);
    MainState& m = mainOf(a);
    s = std::move(m.sess);
    m.sess.reset();
    m.plan = MainPlan{};
    m.busy.clear();
    m.restarts = 0;
    m.lastTry.reset();
    way = m.live;
  }
  if (!s || s != liveNow(a) || !way->stopLive) return false;
  way->stopLive(a);
  return true;
}

void mainSessionEnded(App& a, const std::shared_ptr<LiveSession>& s, const std::string& reason) {
  if (s) mainSessionEnded(a, *s, reason);
}

void mainSessionEnded(App& a, const LiveSession& s, const std::string& reason) {
  std::lock_guard lk(a.mainMu);
  MainState& m = mainOf(a);
  if (!m.on) return;
  if (m.sess.get() != &s) {
    if (m.inStart) {
      m.endedInStart = &s;
      m.endedInStartWhy = reason;
      return;
    }
    if (m.lostAtStart != &s) return;
  }
  m.lostAtStart = nullptr;
  m.sess.reset();
  m.ended = reason;
  if (reason != "readdressed") mainOffUnderMainMu(a);
}

}  // namespace velmo::desktop
