/*
 * Runs a live boost session: a record wraps the connection session, background tasks measure it,
 * and the page polls the result. Session events and monitor samples are written into the record
 * under its own mutex, and Live takes them out from there. Tasks run as threads on the App's live
 * slot, which is reached under the App's mutex. The code here releases one of these two mutexes
 * before it takes the other, and new code should keep to that. An event that ends the session
 * starts the teardown on a separate task.
 */
#include "desktop/live/live.h"

#include <algorithm>

#include "desktop/live/plan.h"
#include "desktop/live/shared.h"
#include "desktop/live/split.h"
#include "desktop/live/pinger.h"
#include "desktop/install/download_policy.h"
#include "desktop/live/watchers/wifi_session.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

using namespace live_detail;

namespace {

// Owns the real session and passes each call straight on, so the record depends only on the
// ConnSession interface.
class RealConn final : public ConnSession {
 public:
  explicit RealConn(std::unique_ptr<session::Session> s) : s_(std::move(s)) {}
  apitypes::RouteInfo Route() const override { return s_->Route(); }
  apitypes::ConnectResponse Response() const override { return s_->Response(); }
  Result<transport::Stats> Stats() const override { return s_->Stats(); }
  Result<void> Close(const Context& ctx) override { return s_->Close(ctx); }
  bool Split() const override { return s_->Split(); }
  Result<void> Follow(const std::vector<IPAddr>& a) override { return s_->Follow(a); }
  std::optional<split::Stats> SplitStats() const override { return s_->SplitStats(); }
  std::map<AddrPort, split::UDPCount> PickedUDP() const override { return s_->PickedUDP(); }
  std::vector<apitypes::AppTarget> Apps() const override { return s_->Apps(); }
  session::RefreshResult RefreshApps(const Context& ctx, const std::vector<apitypes::AppTarget>& keep,
                                     const std::optional<std::vector<apitypes::AppTarget>>& apps) override {
    return s_->RefreshApps(ctx, keep, apps);
  }
  bool Pick(const std::vector<std::string>& programs) override { return s_->Pick(programs); }
  std::map<IPAddr, std::uint64_t> Packets() const override { return s_->Packets(); }
  std::map<AddrPort, split::UDPCount> PickedUDPOf(const std::function<bool(std::uint32_t)>& filter) const override {
    return s_->PickedUDPOf(filter);
  }
  Result<bool> SetHold(const std::vector<IPAddr>& a) override { return s_->SetHold(a); }
  bool Tunneled(const IPAddr& a) const override { return s_->Tunneled(a); }
  Result<void> SetGamePriority(bool on) override { return s_->SetGamePriority(on); }

 private:
  std::unique_ptr<session::Session> s_;
};

}  // namespace

// Starts fn on a new thread, first clearing out threads that have finished, so the list doesn't
// grow over a long session. The callers here hold the App's mutex, which guards the list.
void LiveSlot::spawn(std::function<void()> fn) {
  // The flag is set after the task's work is done, so this join doesn't wait for that work.
  // Erasing a thread without joining it would terminate the program.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.ended->load()) return false;
    t.thread.join();
    return true;
  });
  // The flag is shared between the thread and the list entry, so it stays valid when the vector
  // moves its entries or drops them.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), ended] {
                          fn();
                          ended->store(true);
                        }),
                        ended});
}

// Hands the threads over to the caller, who must join or detach each one. The list is empty
// afterwards, so the destructor has nothing left to wait for.
std::vector<std::thread> LiveSlot::takeThreads() {
  std::vector<std::thread> out;
  for (auto& t : tasks_) out.push_back(std::move(t.thread));
  tasks_.clear();
  return out;
}

LiveSlot::~LiveSlot() {
  // The last hold on the slot may be a task of its own (a closure that kept
  // it): that one is at its end and is let go, not joined from itself.
  for (auto& t : tasks_)
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
    else if (t.thread.joinable()) t.thread.detach();
}

std::unique_ptr<ConnSession> wrapSession(std::unique_ptr<session::Session> s) {
  return std::make_unique<RealConn>(std::move(s));
}

// ---- the session record ----

LiveRecord::LiveRecord(App& app, std::string gameID, rules::Game rules, std::map<std::string, std::string> nameMap,
                         std::vector<std::string> procNames, std::vector<std::string> whole)
    : a(app),
      game(std::move(gameID)),
      g(std::move(rules)),
      names(std::move(nameMap)),
      procs(std::move(procNames)),
      programs(std::move(whole)) {}

LiveRecord::~LiveRecord() { cancel_(); }

desktop::StartView LiveRecord::copyView() const {
  std::lock_guard lk(mu);
  return view;
}

RawJSON LiveRecord::StartViewJSON() const { return RawJSON{ToJSON(copyView())}; }

// The timeout bounds the context given to tearDown. The mutex is taken only after tearDown
// returns, since tasks that are still finishing may need it, and match is read then, too.
LiveSession::Stopped LiveRecord::Stop(Duration disconnect) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), disconnect);
  SummaryView s = tearDown(*ctx);
  cancel();
  std::lock_guard lk(mu);
  return Stopped{RawJSON{ToJSON(s)}, match};
}

void LiveRecord::event(const std::string& kind, const std::string& text, const std::string& note) {
  std::int64_t t = UnixMillis(a.clock().Wall());
  std::lock_guard lk(mu);
  pushEventLocked(LiveEvent{t, kind, text, note});
}

// Needs mu held. It makes room before adding: with a limit of 3 and 3 events held, 3 - 3 + 1 = 1
// goes, and the push brings the list back to 3.
void LiveRecord::pushEventLocked(LiveEvent ev) {
  // Nobody may poll (a main-screen session): the oldest go.
  if (events.size() >= kMaxEvents) events.erase(events.begin(), events.begin() + (events.size() - kMaxEvents + 1));
  events.push_back(std::move(ev));
}

// Turns a session event into page events, the failing flag and the failover count. The city and
// the sign-in state are fetched from the App before mu is taken. Sign-in matters only for a failed
// failover; other kinds are translated as signed in.
void LiveRecord::onEvent(const session::Event& e) {
  std::string c = a.city(e.Route.Edge);
  bool signedIn = e.Kind == "failover_failed" ? a.signedIn() : true;
  EventOutcome out = translateEvent(e, c, signedIn);
  std::int64_t t = UnixMillis(a.clock().Wall());
  {
    std::lock_guard lk(mu);
    // Only an answer through the tunnel ends failing: a switch to an edge
    // not heard yet is no answer.
    if (out.failing) failing = true;
    // Tested after failing, so an outcome that carries both flags ends as answering.
    if (out.answering) failing = false;
    if (out.failover) ++failovers;
    for (auto& ev : out.events) {
      ev.t = t;
      pushEventLocked(std::move(ev));
    }
  }
  if (out.end.empty()) return;
  // The stop closes the connection session, which waits for the task that
  // called us: the end runs on a task of its own.
  auto self = weak_from_this().lock();
  // The record is already being destroyed, so there is nothing left to end. Otherwise self keeps
  // it alive until endLive has run.
  if (!self) return;
  App* app = &a;
  std::string reason = out.end;
  std::lock_guard lk(app->mu);
  slotLocked(*app)->spawn([app, self, reason] { endLive(*app, self, reason); });
}

// Applies the slower update policy if the setting is on, and notes what was changed in two places:
// the saved state, for the next program start, and the record, for restoreUpdates.
void LiveRecord::slowUpdates() {
  {
    std::lock_guard lk(a.mu);
    if (!a.st.Set.SlowUpdates) return;
  }
  // An error doesn't end the work here: whatever names came back are still saved, so a partly
  // applied change can be undone.
  auto [set, err] = SlowUpdates(a.sys().Policy());
  // A system without the policy has said so once already.
  if (err && err->Code() != Errc::Unsupported) a.log.Warn("slow Windows updates", {{"error", *err}});
  if (set.empty()) return;
  {
    std::lock_guard lk(a.mu);
    a.st.Slowed = set;
    a.saveState();
  }
  {
    std::lock_guard lk(mu);
    slowed = set;
  }
  a.log.Info("Windows updates slowed for the match", {{"values", join(set, ",")}});
  event("info", texts::kUpdatesSlowed, texts::kUpdatesSlowedNote);
}

// Works on a copy of the names so that no mutex is held during the system call. The saved state is
// cleared only after the restore succeeded.
void LiveRecord::restoreUpdates() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu);
    names = slowed;
  }
  if (names.empty()) return;
  if (auto r = RestoreUpdates(a.sys().Policy(), names); !r) {
    a.log.Warn("restore Windows updates", {{"error", r.error()}});
    return;  // the state keeps them; the next start of the program removes them
  }
  std::lock_guard lk(a.mu);
  a.st.Slowed.clear();
  a.saveState();
}

// The minute line and the target are copied under mu and logged after it is released. Without a
// minute line nothing is written, and an invalid target is logged as an empty address.
void LiveRecord::logLive() {
  std::optional<MinuteLine> m;
  AddrPort t;
  {
    std::lock_guard lk(mu);
    m = minuteLine(history.all(), UnixMillis(a.clock().Wall()));
    t = targetAddr;
  }
  if (m) logMinute(a.log, *m, t.Addr().IsValid() ? t.Addr().ToString() : std::string(), t.Port());
}

void LiveRecord::logSplit() {
  auto st = sess->SplitStats();
  if (!st) return;
  logSplitLine(a.log, *st, sess->PickedUDP());
}

// ---- what the monitor reads and writes ----

AddrPort LiveRecord::target() {
  std::lock_guard lk(mu);
  return targetAddr;
}
void LiveRecord::setTarget(AddrPort t) {
  std::lock_guard lk(mu);
  targetAddr = t;
}
bool LiveRecord::homeSilent() {
  std::lock_guard lk(mu);
  return homeState.silent;
}
void LiveRecord::record(const LiveSample& s, std::uint64_t seq, const LiveHistory::Late& late, bool answered) {
  std::lock_guard lk(mu);
  history.record(s, seq, late);
  if (answered) ++homeState.answered;
}
// The desktop:: prefix is needed: without it the name would find this method and not the free
// function.
std::optional<AddrPort> LiveRecord::standIn(const IPAddr& t) { return desktop::standIn(g, t); }
// True only for a split session in which at least one of the game's processes is also among the
// programs picked whole. Names are compared with sameFold.
bool LiveRecord::whole() {
  if (!sess || !sess->Split()) return false;
  std::lock_guard lk(mu);
  for (const auto& p : procs)
    for (const auto& w : programs)
      if (sameFold(p, w)) return true;
  return false;
}
Result<void> LiveRecord::follow(const IPAddr& addr) { return sess->Follow({addr}); }
void LiveRecord::checkHome(std::int64_t nowMs) {
  const LiveEnv& env = envOf(a);
  if (env.checkHome) env.checkHome(*this, nowMs);
}

// Counts this record once in the slot, however often it is called. The open_ flag is guarded by
// the App's mutex, not by mu.
void LiveRecord::noteOpen() {
  std::lock_guard lk(a.mu);
  if (open_) return;
  open_ = true;
  ++slotLocked(a)->open;
}

// The counterpart of noteOpen: a second call, or one without an open before it, changes nothing,
// so the count can't drop below the records really open. Waiters on freed are woken to look at the
// count again.
void LiveRecord::noteClosed() {
  std::lock_guard lk(a.mu);
  if (!open_) return;
  open_ = false;
  const auto& slot = slotLocked(a);
  --slot->open;
  slot->freed.notify_all();
}

// Builds the monitor's options and one body per task, counts them all, then starts them on the
// slot. The record must already be owned by a shared_ptr, as shared_from_this throws otherwise,
// and sess must be set.
void LiveRecord::runTasks(const ContextPtr& ctx, CancelFunc cancel) {
  cancel_ = std::move(cancel);
  const LiveEnv& env = envOf(a);
  std::vector<std::function<void()>> bodies;
  auto self = shared_from_this();

  MonitorOptions mo;
  mo.clock = &a.clock();
  mo.log = a.log;
  mo.programs = game == kProgramsGame;
  {
    std::lock_guard lk(mu);
    mo.src = src;
    mo.tunnelSrc = sess->Response().Tunnel.Address.Addr();
    mo.gateway = home.gateway;
    mo.link = home.link;
    mo.router = home.router;
  }
  Clock* clock = &a.clock();
  // The environment may supply its own pingers. The defaults capture just the clock pointer, so
  // the options hold no reference back to the record.
  mo.livePinger = env.livePinger ? env.livePinger : [clock](AddrPort t, IPAddr from) {
    return newLivePinger(t, from, *clock);
  };
  mo.homePinger = env.homePinger ? env.homePinger : [clock](IPAddr t, IPAddr from) {
    return newPinger(t, from, *clock);
  };
  // The monitor has to be the first body, because the start loop below recognises it by index 0.
  // Holding self keeps the record alive while the body exists.
  bodies.push_back([self, ctx, mo] {
    PingMonitor m(*self, mo);
    m.run(*ctx);
  });
  for (const auto& t : env.tasks)
    if (t) bodies.push_back([self, ctx, t] { t(*self, ctx); });

  {
    // All bodies are counted before the first one starts. With a monitor and two tasks the count
    // rises by 3 at once; counting at each start could let a quick first task bring it back to 0
    // while two had yet to begin.
    std::lock_guard lk(tasksMu_);
    monitorRunning_ = true;
    running_ += static_cast<int>(bodies.size());
  }
  // The tasks run on the App's live slot, which the App joins before it
  // goes: a task that is still ending after the stop (which waits for the
  // monitor only) never outlives the App, its clock or its log.
  std::lock_guard lk(a.mu);
  for (std::size_t i = 0; i < bodies.size(); ++i)
    slotLocked(a)->spawn([this, monitor = i == 0, b = std::move(bodies[i])] {
      b();
      // The raw this is still valid here, since b holds a shared pointer to the record. Changing
      // the counters under tasksMu_ means a waiter can't miss the wake-up between its check and
      // its wait.
      std::lock_guard l(tasksMu_);
      --running_;
      if (monitor) monitorRunning_ = false;
      tasksDone_.notify_all();
    });
}

// ---- the page's poll ----

LiveView Live(App& app) {
  // Builds one poll's answer. Samples, events and the end reason are handed out once, so two pages
  // polling the same App would split them between them.
  LiveView v;
  std::shared_ptr<LiveRecord> s;
  {
    std::lock_guard lk(app.mu);
    s = liveLocked(app);
    if (!s) {
      // A session is set but has no live record, so only the running flag and the state can be
      // told.
      if (app.live) {
        v.Running = true;
        v.State = "boost";
        return v;
      }
      v.Ended = std::move(app.ended);
      // A moved-from string has no guaranteed content, so it is cleared explicitly to keep the
      // reason from being sent twice.
      app.ended.clear();
      return v;
    }
  }
  v.Running = true;
  v.State = "boost";
  // The session is queried before s->mu is taken, so a slow answer doesn't hold up the monitor or
  // incoming events.
  apitypes::RouteInfo route = s->sess->Route();
  v.Edge = route.Edge;
  v.EdgeCity = app.city(route.Edge);
  if (auto st = s->sess->Stats()) {
    v.RxBytes = st->RxBytes;
    v.TxBytes = st->TxBytes;
    v.Antiloss = antilossView(s->sess->Response(), st->Antiloss);
  }
  const LiveEnv& env = envOf(app);
  std::lock_guard lk(s->mu);
  v.Apps = s->view.Apps;
  v.Exit = s->view.Exit;
  v.ExitCity = s->view.ExitCity;
  v.Adaptive = s->view.Adaptive;
  // With an active region, the exit shown is that of the game's first app entry for the region,
  // replacing the one from the start view.
  if (!s->routes.active.empty()) {
    LiveServer srv{.Region = s->routes.active};
    for (const auto& a : s->view.Apps)
      if (a.Game == s->game && a.Region == s->routes.active) {
        srv.Name = a.RegionName;
        srv.Exit = a.Exit;
        srv.ExitCity = a.ExitCity;
        break;
      }
    v.Server = srv;
    v.Exit = srv.Exit;
    v.ExitCity = srv.ExitCity;
  }
  v.Samples = s->history.takePending();
  v.Events = std::move(s->events);
  s->events.clear();
  // A running total, not reset by the poll, unlike the events above.
  v.Failovers = s->failovers;
  // These hooks run with s->mu held and must not lock it again.
  if (env.homeViewLocked) v.Home = env.homeViewLocked(*s);
  if (env.lineViewLocked) v.Line = env.lineViewLocked(*s);
  // Nothing received through the tunnel yet (not even a handshake's
  // answer) is no acceleration either.
  if (s->failing || v.RxBytes == 0) v.State = "failing";
  return v;
}

}  // namespace velmo::desktop
