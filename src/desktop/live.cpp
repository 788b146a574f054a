/*
 * Carries an acceleration session from its start to its summary, at most one per App. start
 * reserves the App's live slot, chooses rules, regions and programs, connects, fills a liveSession
 * and publishes it as App::live last. Live hands the page the session's figures, and stopLive or
 * endLive takes the session out of the App and tears it down through stopAndKeep, which also sends
 * the match report. App::mu guards the slot and the settings, the session's own mu its view,
 * history and events; connecting and disconnecting run with neither held.
 */
#include "desktop/live.h"

#include <algorithm>

#include "apiclient/errors.h"
#include "apitypes/apitypes_json.h"
#include "base/strings.h"
#include "desktop/estimate.h"
#include "desktop/games.h"
#include "desktop/hints.h"
#include "desktop/live_plan.h"
#include "desktop/live_split.h"
#include "desktop/live_views_json.h"
#include "desktop/match.h"
#include "desktop/pinger.h"
#include "desktop/priority.h"
#include "desktop/region_city.h"
#include "desktop/unlock.h"
#include "desktop/updates.h"
#include "desktop/wifi_session.h"
#include "learn/watch.h"
#include "library/unicode.h"

namespace velmo::desktop {

namespace {

constexpr const char* kStartLabel = "Запуск ускорения";
// Bounds the connects of one pass in startSession, the repeat after a 401 included. A start that
// needs both target budgets can therefore take longer than this.
constexpr Duration kAttempt = std::chrono::seconds(45);
// Given afresh to the steps of a teardown: waiting for tasks, the disconnect and the Wi-Fi restore
// may each use it up, so a whole stop can take longer.
constexpr Duration kStopFor = std::chrono::seconds(10);
constexpr const char* kRelayNote =
    "Каждый пакет игры идёт сразу двумя путями, через двух провайдеров. Игра берёт тот, что пришёл первым: "
    "скачок или потеря у одного провайдера в игре не видны.";

bool sameFold(std::string_view a, std::string_view b) { return library::equalFold(a, b); }

// Without a live environment callers get an empty one, so they test single hooks and never the
// pointer.
const LiveEnv& envOf(App& app) {
  static const LiveEnv none;
  return app.opts.env.live ? *app.opts.env.live : none;
}

// The App's live slot; App::mu held.
const std::shared_ptr<LiveSlot>& slotLocked(App& app) {
  // Created on first use. App::mu has to be held, or two threads could each make a slot and both
  // believe they own the start.
  if (!app.liveSlot) app.liveSlot = std::make_shared<LiveSlot>();
  return app.liveSlot;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Forwards to a real session::Session. The interface in between lets env.connect put another kind
// of connection in its place.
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

// Holds the live slot for one start; frees it on every way out.
class Reservation {
 public:
  Reservation(App& app, std::shared_ptr<LiveSlot> slot, CancelFunc cancel)
      : app_(app), slot_(std::move(slot)), cancel_(std::move(cancel)) {}
  // Clears cancelStart under the same lock as starting, so no one can cancel a start that is
  // already over. Waiters are woken after the lock is released, and the start's context is
  // cancelled last, on success as well.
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

// The live session of the App, if the one running is ours; App::mu held.
std::shared_ptr<liveSession> liveLocked(App& app) { return std::dynamic_pointer_cast<liveSession>(app.live); }

// Cancels a start that is connecting and waits until it has let the slot go;
// App::mu held through lk.
void cancelStartLocked(App& app, std::unique_lock<std::mutex>& lk) {
  auto slot = slotLocked(app);
  if (!slot->starting) return;
  slot->cancelStart();
  // The wait lets go of App::mu, which the start needs in its Reservation destructor before it can
  // clear starting.
  slot->freed.wait(lk, [&] { return !slot->starting; });
}

std::string summaryJSON(const SummaryView& s) { return ToJSON(s); }

// regions are the ones the target plan kept, which start takes its first region from.
struct Attempt {
  std::unique_ptr<ConnSession> sess;
  std::vector<std::string> regions;
};

}  // namespace

// Runs fn on a thread of its own and, on the way, joins those that have finished. tasks_ has no
// lock here: callers hold App::mu.
void LiveSlot::spawn(std::function<void()> fn) {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.ended->load()) return false;
    t.thread.join();
    return true;
  });
  // Shared by the thread and its Task entry. It is set as the thread's last step, so the join
  // above has next to nothing to wait for.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), ended] {
                          fn();
                          ended->store(true);
                        }),
                        ended});
}

// Waits for every task still running, so a long one holds up the destruction.
LiveSlot::~LiveSlot() {
  for (auto& t : tasks_)
    if (t.thread.joinable()) t.thread.join();
}

std::unique_ptr<ConnSession> wrapSession(std::unique_ptr<session::Session> s) {
  return std::make_unique<RealConn>(std::move(s));
}

// ---- the session record ----

liveSession::liveSession(App& app, std::string gameID, rules::Game rules, std::map<std::string, std::string> nameMap,
                         std::vector<std::string> procNames, std::vector<std::string> whole)
    : a(app),
      game(std::move(gameID)),
      g(std::move(rules)),
      names(std::move(nameMap)),
      procs(std::move(procNames)),
      programs(std::move(whole)) {}

// The session's tasks hold references to it, so the last one may be dropped on one of its own
// threads. A thread cannot join itself; that one is detached and the others are joined.
liveSession::~liveSession() {
  cancel_();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

desktop::StartView liveSession::startView() const {
  std::lock_guard lk(mu);
  return view;
}

RawJSON liveSession::StartView() const { return RawJSON{ToJSON(startView())}; }

// match is filled in by stop, so it is read only after stop has returned.
LiveSession::Stopped liveSession::Stop(Duration disconnect) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), disconnect);
  SummaryView s = stop(*ctx);
  cancel();
  std::lock_guard lk(mu);
  return Stopped{RawJSON{summaryJSON(s)}, match};
}

// Takes mu itself, so it must not be called with mu held.
void liveSession::event(const std::string& kind, const std::string& text, const std::string& note) {
  std::int64_t t = UnixMillis(a.clock().Wall());
  std::lock_guard lk(mu);
  events.push_back(LiveEvent{t, kind, text, note});
}

// Turns a connection event into lines for the page and updates the failover state. failing stays
// set until an event reports a completed failover.
void liveSession::onEvent(const session::Event& e) {
  std::string c = a.city(e.Route.Edge);
  // Only failover_failed depends on the account; for other kinds the App is not asked.
  bool signedIn = e.Kind == "failover_failed" ? a.signedIn() : true;
  EventOutcome out = translateEvent(e, c, signedIn);
  std::int64_t t = UnixMillis(a.clock().Wall());
  {
    std::lock_guard lk(mu);
    if (out.failing) failing = true;
    if (out.failover) {
      failing = false;
      ++failovers;
    }
    for (auto& ev : out.events) {
      ev.t = t;
      events.push_back(std::move(ev));
    }
  }
  if (out.end.empty()) return;
  // The stop closes the connection session, which waits for the task that
  // called us: the end runs on a task of its own.
  auto self = weak_from_this().lock();
  // Empty once the last reference is gone and the session is being destroyed; there is nothing
  // left to end then.
  if (!self) return;
  App* app = &a;
  std::string reason = out.end;
  std::lock_guard lk(app->mu);
  slotLocked(*app)->spawn([app, self, reason] { endLive(*app, self, reason); });
}

// Slows Windows updates for the match if the setting is on, and records which values were changed
// so that restoreUpdates can undo exactly those.
void liveSession::slowUpdates() {
  {
    std::lock_guard lk(a.mu);
    if (!a.st.Set.SlowUpdates) return;
  }
  // The list and the error are handled separately: values that were set are recorded even when an
  // error came along with them.
  auto [set, err] = SlowUpdates(a.sys().Policy());
  // A system without the policy has said so once already.
  if (err && err->Code() != Errc::Unsupported) a.log.Warn("slow Windows updates", {{"error", *err}});
  if (set.empty()) return;
  {
    std::lock_guard lk(a.mu);
    // Saved with the App's state as well as in the session, so that if the program dies during the
    // match its next start still knows what to remove.
    a.st.Slowed = set;
    a.saveState();
  }
  {
    std::lock_guard lk(mu);
    slowed = set;
  }
  a.log.Info("Windows updates slowed for the match", {{"values", join(set, ",")}});
  event("info", "Обновления Windows — не быстрее 2 Мбит/с до конца матча",
        "Чтобы фоновая загрузка не забивала канал. После матча вернём как было. Выключить: «Опции» → «Тише "
        "обновления Windows».");
}

void liveSession::restoreUpdates() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu);
    // Copied so that mu is not held during the policy call or while App::mu is taken below.
    names = slowed;
  }
  if (names.empty()) return;
  if (auto r = RestoreUpdates(a.sys().Policy(), names); !r) {
    a.log.Warn("restore Windows updates", {{"error", r.error()}});
    return;  // the state keeps them; the next start of the program removes them
  }
  std::lock_guard lk(a.mu);
  // Reached only after a successful restore, so the saved list never forgets values that are still
  // in place.
  a.st.Slowed.clear();
  a.saveState();
}

void liveSession::logLive() {
  std::optional<MinuteLine> m;
  AddrPort t;
  {
    std::lock_guard lk(mu);
    // The line is computed under mu, where history may be read, and logged after the lock is
    // released.
    m = minuteLine(history.all(), UnixMillis(a.clock().Wall()));
    t = targetAddr;
  }
  if (m) logMinute(a.log, *m, t.Addr().IsValid() ? t.Addr().ToString() : std::string(), t.Port());
}

void liveSession::logSplit() {
  auto st = sess->SplitStats();
  if (!st) return;
  logSplitLine(a.log, *st, sess->PickedUDP());
}

// ---- what the monitor reads and writes ----

AddrPort liveSession::target() {
  std::lock_guard lk(mu);
  return targetAddr;
}
void liveSession::setTarget(AddrPort t) {
  std::lock_guard lk(mu);
  targetAddr = t;
}
bool liveSession::homeSilent() {
  std::lock_guard lk(mu);
  return homeState.silent;
}
void liveSession::record(const LiveSample& s, std::uint64_t seq, const LiveHistory::Late& late, bool answered) {
  std::lock_guard lk(mu);
  history.record(s, seq, late);
  if (answered) ++homeState.answered;
}
std::optional<AddrPort> liveSession::standIn(const IPAddr& t) { return desktop::standIn(g, t); }
// Tells whether the game itself goes through the tunnel as a program. Split mode alone is not
// enough: one of the game's processes has to be in the list, case ignored. With procs Game.exe, a
// list holding game.exe gives true and one with only chat.exe gives false.
bool liveSession::whole() {
  if (!sess || !sess->Split()) return false;
  std::lock_guard lk(mu);
  for (const auto& p : procs)
    for (const auto& w : programs)
      if (sameFold(p, w)) return true;
  return false;
}
Result<void> liveSession::follow(const IPAddr& addr) { return sess->Follow({addr}); }
void liveSession::checkHome(std::int64_t nowMs) {
  const LiveEnv& env = envOf(a);
  if (env.checkHome) env.checkHome(*this, nowMs);
}

// Starts the ping monitor and the environment's extra tasks, each on its own thread. Every body
// holds a reference to the session, so the session stays alive until its last task has ended.
void liveSession::runTasks(const ContextPtr& ctx, CancelFunc cancel) {
  cancel_ = std::move(cancel);
  const LiveEnv& env = envOf(a);
  std::vector<std::function<void()>> bodies;
  auto self = shared_from_this();

  MonitorOptions mo;
  mo.clock = &a.clock();
  mo.log = a.log;
  mo.programs = game == kProgramsGame;
  {
    // Copied once: start has to store src and home before this call, and the monitor's options do
    // not follow later changes.
    std::lock_guard lk(mu);
    mo.src = src;
    mo.gateway = home.gateway;
    mo.link = home.link;
    mo.router = home.router;
  }
  Clock* clock = &a.clock();
  mo.livePinger = env.livePinger ? env.livePinger : [clock](AddrPort t, IPAddr from) {
    return newLivePinger(t, from, *clock);
  };
  mo.homePinger = env.homePinger ? env.homePinger : [clock](IPAddr t, IPAddr from) {
    return newPinger(t, from, *clock);
  };
  bodies.push_back([self, ctx, mo] {
    PingMonitor m(*self, mo);
    m.run(*ctx);
  });
  for (const auto& t : env.tasks)
    if (t) bodies.push_back([self, ctx, t] { t(*self, ctx); });

  // Held until all tasks are started, so one that ends at once cannot bring running_ to 0 and
  // signal the end while others are yet to be counted.
  std::lock_guard lk(tasksMu_);
  for (auto& b : bodies) {
    ++running_;
    // this stays valid after b() returns, because b remains in the closure and holds the session
    // until the thread function is done.
    threads_.emplace_back([this, b = std::move(b)] {
      b();
      std::lock_guard l(tasksMu_);
      if (--running_ == 0) tasksDone_.notify_all();
    });
  }
}

// Ends the tasks, disconnects, builds the summary and the match report, and then undoes the
// changes to the system. Both callers in this file's flow hand it a session already taken out of
// the App, or one they hold through Stop.
SummaryView liveSession::stop(const Context& c) {
  // The disconnect and each restore get the time c gives, of their own: a
  // task that spends c waiting must not keep them from the service and the
  // system.
  const Duration budget = c.Remaining().value_or(kStopFor);
  auto own = [budget] { return Context::WithTimeout(Context::Background(), budget); };
  // Every task of the session ends before the connection session closes, so
  // that none of them calls a closed session.
  cancel_();
  {
    // Waits in slices of 20 ms, because the end of c does not signal tasksDone_ and has to be
    // looked up.
    std::unique_lock lk(tasksMu_);
    while (running_ > 0 && !c.Done()) tasksDone_.wait_for(lk, std::chrono::milliseconds(20));
    if (running_ > 0) a.log.Warn("live session: tasks still running at the disconnect", {{"tasks", running_}});
  }
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    bool ended;
    {
      std::lock_guard lk(tasksMu_);
      ended = running_ == 0;
    }
    if (ended) t.join();
    else t.detach();  // it holds the session; it ends on the cancelled context
  }
  threads_.clear();

  // Read before Close, while the connection can still answer. If the statistics fail, the summary
  // shows zero bytes and the stop goes on.
  transport::Stats stats;
  if (auto st = sess->Stats()) stats = *st;
  apitypes::RouteInfo route = sess->Route();
  apitypes::ConnectResponse reply = sess->Response();
  {
    auto [dctx, dcancel] = own();
    if (auto r = sess->Close(*dctx); !r) a.log.Warn("disconnect", {{"error", r.error()}});
    dcancel();
  }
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
    // While a match server is known, the summary names that server and its exit and not the ones
    // chosen at the start. The names are cleared first, so a region absent from the view's apps
    // leaves them empty instead of showing the wrong city.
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
      // The session was ready for all servers and no match server is known, so no single city
      // would be right.
      s.RegionName = "все серверы игры";
    }
    // With edge and exit both fra-1 the route is one city; with two different places it is both
    // cities joined by an arrow.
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
    for (const auto& v : view.Apps)
      in.viewApps.push_back(apitypes::AppRoute{.Game = v.Game, .Name = v.RegionName, .Region = v.Region, .Exit = v.Exit});
    // Taken from the connection just before the disconnect, so after a failover it can differ from
    // view.Edge.
    in.edge = route.Edge;
    in.durationMs = s.DurationMs;
    in.all = history.all();
    in.copies = stats.Antiloss;
    in.failovers = failovers;
    // Without a known gateway the report gets no home part from here.
    if (home.gateway.IsValid())
      in.home = MatchInput::Home{
          .link = home.link, .router = home.router, .silent = homeState.silent, .spikyChecks = homeState.spiky};
    in.relay = reply.Tunnel.Relay;
    in.throttled = !slowed.empty();
    // These run with mu held: a part reads the session's fields directly and must not call methods
    // that lock mu.
    for (const auto& part : env.matchParts) part(*this, in);
    match = buildMatch(in);

    // buildMatch may give no report. The summary then keeps its plain averages and takes the home
    // part from the environment, if it has one.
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
        // A zero means there is no figure, so the key is left out and the page does not show 0 ms.
        if (match->Home->Ping.MedianMs != 0) h["median_ms"] = match->Home->Ping.MedianMs;
        if (match->Home->Ping.P95Ms != 0) h["p95_ms"] = match->Home->Ping.P95Ms;
        if (match->Home->WiFi) {
          // wifi can be null even when the report has a Wi-Fi part, so it is tested first;
          // worstLocked relies on the mu held here.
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

  // Empty when raising the priority through the environment failed; there is nothing to undo then.
  if (unprioritize) unprioritize();
  if (env.stopWiFi) {
    auto [wctx, wcancel] = own();
    env.stopWiFi(*this, *wctx);
    wcancel();
  }
  // Has to follow the block above: it locks mu itself.
  restoreUpdates();
  return s;
}

// ---- start ----

Error startFail(App& app, const Error& e) {
  // An error that already carries a page text passes through unchanged, so calling this twice does
  // no harm.
  if (FindUI(e)) return e;
  // No API code means the failure did not come as an answer of the service. Missing rights and
  // tunnel trouble get their own texts; Unavailable and Timeout drop through to apiFail, like the
  // service's own errors.
  if (apiclient::Code(e).empty()) {
    app.log.Error("start", {{"error", e}});
    if (e.Is(Errc::Permission))
      return UIFail("admin", "Нужны права администратора: запустите Velmo от имени администратора");
    if (!e.Is(Errc::Unavailable) && !e.Is(Errc::Timeout))
      return UIFail("tunnel", Cat("Не удалось включить туннель: ", e.Text()));
  }
  return app.apiFail(e, kStartLabel);
}

namespace {

// Connects with the full target budget and, only if the service answers too_many_apps, once more
// with the retry budget. Any other failure ends the start at once.
Result<Attempt> startSession(App& app, const std::shared_ptr<liveSession>& s, const ContextPtr& parent,
                             const std::vector<std::string>& regions, const std::vector<std::string>& apps,
                             const std::function<std::vector<IPAddr>()>& hold, const std::vector<Prefix>& block,
                             const startOptions& o) {
  if (regions.empty()) return Fail(UIFail("no_route", "У игры нет регионов, куда сейчас есть маршрут"));
  const LiveEnv& env = envOf(app);
  // The user's own programs lead the request and decide its exit city. In the programs mode there
  // is no game beside them, so they have nothing to lead.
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
      // Copied under App::mu, because registering again replaces the identity.
      so.Identity = app.id;
    }
    so.Request.Hold = true;
    so.Request.Split = !s->programs.empty();
    so.Request.ExitCity = lead ? o.city : gameCity;
    so.Request.Apps = plan.apps;
    so.IfName = "Velmo";
    so.Log = app.log;
    // A plain pointer on purpose: s will own the connection that keeps this callback, and a shared
    // one would make a cycle that is never freed.
    liveSession* raw = s.get();
    so.OnEvent = [raw](const session::Event& e) { raw->onEvent(e); };
    so.Block = block;
    App* a = &app;
    so.Reauth = [a] { return a->reRegister(); };
    so.Hold = hold;
    if (!s->programs.empty()) so.Split = session::SplitOptions{.Programs = s->programs};

    std::vector<std::string> with;
    // For the log only: the extra apps from the request that the plan kept without a fixed region.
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
    // Takes the options by value, so that so is still whole for a second connect.
    auto connect = [&](session::Options opts) -> Result<std::unique_ptr<ConnSession>> {
      if (env.connect) return env.connect(*ctx, std::move(opts));
      auto r = session::Start(*ctx, std::move(opts));
      if (!r) return std::unexpected(r.error());
      return wrapSession(std::move(*r));
    };
    auto r = connect(so);
    // The service refused the identity: register again, take the new one and connect once more. A
    // second refusal is reported like any other failure.
    if (!r && apiclient::IsUnauthorized(r.error())) {
      if (auto rr = app.reRegister(); !rr) {
        cancel();
        return Fail(app.apiFail(rr.error(), kStartLabel));
      }
      {
        std::lock_guard lk(app.mu);
        so.Identity = app.id;
      }
      r = connect(so);
    }
    cancel();
    // The kept regions travel with the session, since the plan may have dropped some of those
    // asked for.
    if (r) return Attempt{std::move(*r), plan.regions};
    const std::string code = apiclient::Code(r.error());
    // With the retry budget the same answer is not repeated and goes to startFail below.
    if (code == "too_many_apps" && budget == kTargetBudget) continue;
    // When whole programs were asked for, this code is taken to mean that the control plane lacks
    // that mode, so the page asks the user to try again later.
    if (code == "unknown_game" && !s->programs.empty()) {
      app.log.Warn("the control plane does not take whole programs", {{"error", r.error()}});
      return Fail(UIFail("server_old", "Серверу Velmo пока не хватает обновления для этого режима. Мы уже "
                                       "выкладываем его — повторите через несколько минут"));
    }
    return Fail(startFail(app, r.error()));
  }
  return Fail(UIFail("no_route", "У игры нет регионов, куда сейчас есть маршрут"));  // not reached
}

// A single parameter off its default is enough; start uses this to name the protocol for the page.
bool obfuscated(const awg::Params& p) { return !(p == awg::Params{}); }

}  // namespace

// Starts a session, or returns the view of the one already running without looking at the new
// options. A second caller waits while another start is connecting.
Result<desktop::StartView> start(App& app, startOptions o) {
  // A child of the App's task context: both a shutdown of the App and a stop through cancelStart
  // end it.
  auto [cctx, ccancel] = Context::WithCancel(app.tasks());
  std::shared_ptr<LiveSlot> slot;
  {
    std::unique_lock lk(app.mu);
    slot = slotLocked(app);
    // Checked anew after each wake-up: the other start may have published a session, or another
    // waiter may have taken the slot first.
    for (;;) {
      if (app.live) {
        ccancel();
        if (auto ls = liveLocked(app)) return ls->startView();
        // A live session of another kind offers no view of ours, so only its game is known.
        return desktop::StartView{.Game = app.live->Game()};
      }
      if (!slot->starting) break;
      slot->freed.wait(lk);
    }
    slot->starting = true;
    slot->cancelStart = ccancel;
  }
  // Created after the lock above is released, because its destructor takes App::mu. From here on
  // every return frees the slot.
  Reservation reserved(app, slot, ccancel);
  const LiveEnv& env = envOf(app);
  const Hooks& hooks = app.opts.env.hooks;

  if (!app.signedIn()) return Fail(UIFail("unauthorized", "Войдите в аккаунт"));

  GameCatalog::List list;
  // A missing catalogue does not stop the start: the list stays empty and sessionRules decides
  // with what it has. list also keeps the data behind the span alive.
  if (auto c = app.catalog->catalog(cctx)) list = *c;
  std::span<const apitypes::GameSummary> catalog;
  if (list) catalog = *list;
  GameRulesFn gameRules = [&](std::string_view id) { return app.catalog->gameRules(cctx, std::string(id)); };
  auto sr = sessionRules(o.game, catalog, app.wholeOK(), gameRules);
  if (!sr) return Fail(sr.error());
  const rules::Game& rules = sr->rules;
  const bool whole = sr->whole;

  std::shared_ptr<const EstimateView> forecast;
  // Skipped when the first region is kSplitRegion. A failed forecast is only logged, and the
  // regions are then picked without one.
  if (!rules.Regions.empty() && rules.Regions[0].ID != kSplitRegion) {
    // The forecast ends with the start: a stop does not wait for it.
    if (auto e = app.Estimate(o.game, false, cctx)) forecast = *e;
    else if (!cctx->Done()) app.log.Warn("start without a forecast", {{"error", e.error()}});
  }
  // A stop during the preparation ends the start here, before any tunnel is opened.
  if (cctx->Done()) return Fail(UIFail("not_running", "Ускорение не включено"));
  const bool automatic = o.region.empty() || o.region == "auto";
  std::vector<std::string> apps = cleanApps(o.game, o.apps);
  std::vector<RegionForecast> fc;
  if (forecast)
    for (const auto& r : forecast->Regions) fc.push_back(RegionForecast{r.ID, r.Via, r.Error});
  std::vector<std::string> picked = pickRegions(rules.Regions, forecast ? &fc : nullptr, o.region);
  std::vector<Prefix> block;
  // Other servers are closed only when the user named a region, exactly one was picked and the
  // game does not run as a whole program. An automatic start blocks nothing.
  if (!automatic && picked.size() == 1 && !whole) block = regionLock(rules, picked[0]);

  std::map<std::string, std::string> names;
  for (const auto& id : apps)
    if (auto r = gameRules(id)) names[id] = r->Name;
  // Names given by the caller win over those from the rules.
  for (const auto& [k, v] : o.names) names[k] = v;

  std::vector<std::string> procs;
  // Learned process names are used only when the rules have none for Windows.
  if (auto it = rules.Processes.find("windows"); it != rules.Processes.end() && !it->second.empty()) procs = it->second;
  else if (auto jt = rules.Processes.find("learned"); jt != rules.Processes.end()) procs = jt->second;
  {
    std::lock_guard lk(app.mu);
    // Adds the program the user picked for this game, unless the list has it in any case: a stored
    // GAME.exe beside Game.exe adds nothing.
    if (auto it = app.st.Set.GameProcs.find(o.game); it != app.st.Set.GameProcs.end() && !it->second.empty()) {
      bool have = std::any_of(procs.begin(), procs.end(), [&](const std::string& p) { return sameFold(p, it->second); });
      if (!have) procs.push_back(it->second);
    }
  }
  std::vector<std::string> programs;
  if (whole) {
    programs = procs;
    for (auto& l : launcherAlong(o.game, catalog)) programs.push_back(std::move(l));
  }
  // The user's extra programs follow, again without doubles that differ only in case.
  for (const auto& p : o.programs)
    if (std::none_of(programs.begin(), programs.end(), [&](const std::string& q) { return sameFold(p, q); }))
      programs.push_back(p);

  // Made before connecting, because the connection's event callback and the hold function need the
  // session.
  auto s = std::make_shared<liveSession>(app, o.game, rules, names, procs, programs);
  // A region kept by blocking the others gets the short path of the
  // forecast while a match runs there.
  if (forecast && !block.empty()) {
    std::lock_guard lk(s->mu);
    s->routes.lock = makeLock(*forecast, picked[0], true);
  }

  if (!automatic) {
    if (hooks.applyGameHint) s->hintCity = hooks.applyGameHint(app, o.game, o.region);
  } else {
    std::string saved;
    {
      std::lock_guard lk(app.mu);
      if (auto it = app.st.Set.Regions.find(o.game); it != app.st.Set.Regions.end()) saved = it->second;
    }
    // Hints are put back only if the saved choice is automatic as well. A saved region keeps them,
    // even when this one start is automatic.
    if ((saved.empty() || saved == "auto") && hooks.restoreGameHints) hooks.restoreGameHints(app, o.game);
  }

  std::function<std::vector<IPAddr>()> hold;
  // Has to come before startSession, which passes hold on in the connection's options.
  if (env.preListen) hold = env.preListen(*s);

  auto at = startSession(app, s, cctx, picked, apps, hold, block, o);
  if (!at) {
    // Only a stop by the user reads as not running. When the App itself is shutting down, the real
    // error is returned.
    if (cctx->Done() && !app.tasks()->Done()) return Fail(UIFail("not_running", "Ускорение не включено"));
    return Fail(at.error());
  }
  s->sess = std::move(at->sess);
  if (cctx->Done()) {
    // Stopped while the connect completed: the tunnel goes at once and the
    // start ends as cancelled, not as a session.
    auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), kStopFor);
    if (auto r = s->sess->Close(*dctx); !r) app.log.Warn("disconnect", {{"error", r.error()}});
    dcancel();
    return Fail(UIFail("not_running", "Ускорение не включено"));
  }
  s->started = app.clock().Now();
  s->startedWall = app.clock().Wall();
  const apitypes::ConnectResponse reply = s->sess->Response();
  s->servers = serversOf(rules, reply.Apps);

  desktop::StartView v;
  v.Game = o.game;
  // A first guess, the first region of the plan; the forecast's best replaces it below if the
  // service really gave a server there.
  v.Region = at->regions.empty() ? std::string() : at->regions[0];
  v.Edge = reply.Route.Edge;
  v.Exit = reply.Route.Exit;
  v.EdgeCity = app.city(v.Edge);
  v.ExitCity = app.city(v.Exit);
  v.StartedAt = UnixMillis(s->startedWall);
  v.Auto = automatic;
  v.Locked = !block.empty();
  v.Servers = static_cast<std::int64_t>(s->servers.size());
  // One server leaves the game nothing to choose between, so it does not count as adaptive.
  v.Adaptive = automatic && s->servers.size() > 1;
  v.Protocol = obfuscated(reply.Tunnel.Obfuscation) ? "AmneziaWG" : "WireGuard";
  // The second hop is shown as the backup entry only when it is not the edge already in use.
  if (const auto& hops = reply.Route.Backup.Hops; hops.size() >= 2 && hops[1] != reply.Route.Edge)
    v.Backup = app.city(hops[1]);
  if (reply.Tunnel.Relay && reply.Tunnel.Antiloss) v.Relay = relayName(*reply.Tunnel.Relay);
  v.Apps = appViews(rules, names, reply.Apps, [&](const std::string& id) { return app.city(id); });
  if (forecast && !forecast->Best.empty())
    for (const auto& sv : s->servers)
      if (sv.id == forecast->Best) {
        v.Region = forecast->Best;
        break;
      }
  // The route's general exit gives way to the one the service assigned to this game in the chosen
  // region.
  for (const auto& av : v.Apps)
    if (av.Game == o.game && av.Region == v.Region) {
      v.RegionName = av.RegionName;
      v.Exit = av.Exit;
      v.ExitCity = av.ExitCity;
    }
  AddrPort target;
  if (auto t = liveTarget(rules, v.Region)) target = *t;
  // Runs after the region is final, so that the figures belong to the region shown.
  if (forecast)
    for (const auto& r : forecast->Regions)
      if (r.ID == v.Region) {
        v.Direct = r.Direct;
        v.Via = r.Via;
        v.Links = r.Links;
      }
  {
    // The connection is already up and may call onEvent, so the session's fields are written under
    // mu from here on.
    std::lock_guard lk(s->mu);
    s->view = v;
    s->targetAddr = target;
    s->routes.game = o.game;
  }
  // Has the connection follow the live ping's target as well. A failure is only logged, and
  // whole() locks mu, so this stands outside the block above.
  if (target.Addr().IsValid() && s->whole())
    if (auto r = s->sess->Follow({target.Addr()}); !r) app.log.Warn("live ping: follow the target", {{"error", r.error()}});

  if (v.Adaptive)
    s->event("info", Cat("Адаптивный маршрут: готовы все серверы игры (", v.Servers, ")"),
             Cat("Каждый сервер идёт своим лучшим путём, игра сама выберет, где играть. Перенесёт на другой сервер — "
                 "ускорение не прервётся. ",
                 adaptiveNote(v.Apps, o.game), "."));
  // Never together with the adaptive line above: a lock needs a region named by the user, adaptive
  // needs an automatic start.
  if (v.Locked) {
    std::string owner = lookOf(o.game, rules.Name).Owner;
    s->event("info", Cat("Сервер матча: ", regionCity(v.RegionName)),
             Cat("Выбран вами. Остальные серверы ", owner.empty() ? std::string("игры") : owner,
                 " закрыты, пока идёт ускорение: игра найдёт матч только здесь."));
  } else if (!s->hintCity.empty()) {
    bool running = std::any_of(procs.begin(), procs.end(), [](const std::string& p) { return !learn::pidsNamed(p).empty(); });
    HintEvent he = hintEvent(rules.Name, regionCity(v.RegionName), running);
    s->event(he.kind, he.text, he.note);
  } else if (!automatic && whole) {
    s->event("info", "Город матча выбирает игра",
             Cat(rules.Name, " не даёт выбрать ", regionCity(v.RegionName),
                 " в своих настройках: матч найдётся там, где решит игра, и пойдёт через Velmo в любом городе."));
  }
  if (!v.Relay.empty()) s->event("good", Cat("Второй вход: ", v.Relay), kRelayNote);
  if (s->sess->Split())
    s->event("good", Cat("Программы идут через Velmo целиком: ", join(s->programs, ", ")),
             "Весь их трафик, с первого пакета и на любой сервер, идёт через наш сервер. Остальные программы Velmo "
             "сразу отдаёт в интернет напрямую.");
  if (env.heldMatch) env.heldMatch(*s, reply);
  s->slowUpdates();

  if (env.raisePriority) {
    if (auto r = env.raisePriority()) s->unprioritize = *r;
    else app.log.Warn("raise the priority for the match", {{"error", r.error()}});
  } else {
    // Shared with the undo function, which runs at the stop, long after this block has ended.
    auto pp = std::shared_ptr<ProcessPriority>(NewProcessPriority());
    Raised r = raisePriority(*pp);
    if (r.error) app.log.Warn("raise the priority for the match", {{"error", *r.error}});
    s->unprioritize = [pp, undo = r.undo] { undo(); };
  }

  IPAddr from = env.physicalSource ? env.physicalSource(reply.Tunnel.Peer.Endpoint)
                                   : physicalSource(reply.Tunnel.Peer.Endpoint);
  HomeLink home = env.detectHome ? env.detectHome(from) : HomeLink{};
  {
    // Stored before runTasks, which copies these values for the monitor only once.
    std::lock_guard lk(s->mu);
    s->src = from;
    s->home = home;
    s->homeState.home = HomeNet{.gw = home.gateway, .link = home.link, .luid = home.adapter};
  }
  if (env.startWiFi) env.startWiFi(*s, reply.Tunnel.Priority);

  // Rooted in the background and not in cctx: Reservation cancels cctx when this function returns,
  // which would end the session's tasks with it.
  auto [tctx, tcancel] = Context::WithCancel(Context::Background());
  s->runTasks(tctx, tcancel);

  {
    std::lock_guard lk(app.mu);
    // Published last, when the session is complete. A stop that came after the check behind the
    // connect waits for the slot to be freed and then finds the session here.
    app.live = s;
    // The programs mode is not a game and must not replace the last one played.
    if (o.game != kProgramsGame) {
      app.st.Set.LastGame = o.game;
      app.saveState();
    }
  }
  app.noteAlive();
  desktop::StartView out = s->startView();
  app.log.Info("session started", {{"game", rules.Name},
                                   {"edge", out.Edge},
                                   {"exit", out.Exit},
                                   {"apps", static_cast<std::int64_t>(out.Apps.size())},
                                   {"adaptive", out.Adaptive}});
  return out;
}

// In the main mode the start adds that mode's apps to its own and has it yield first. mainOp is
// held for the whole start, so nothing else that takes it can come in between.
Result<desktop::StartView> Start(App& app, const std::string& game, const std::string& region,
                                 const std::vector<std::string>& apps) {
  const LiveEnv& env = envOf(app);
  if (env.mainOn && env.mainOn(app)) {
    std::lock_guard op(app.mainOp);
    std::vector<std::string> all = apps;
    if (env.mainApps)
      for (auto& x : env.mainApps(app)) all.push_back(std::move(x));
    if (env.mainYieldLocked) env.mainYieldLocked(app);
    return start(app, startOptions{.game = game, .region = region, .apps = std::move(all)});
  }
  return start(app, startOptions{.game = game, .region = region, .apps = apps});
}

// ---- view and stop ----

LiveView Live(App& app) {
  LiveView v;
  std::shared_ptr<liveSession> s;
  {
    std::lock_guard lk(app.mu);
    s = liveLocked(app);
    if (!s) {
      // A session of another kind: it runs, but there are no figures to show.
      if (app.live) {
        v.Running = true;
        v.State = "boost";
        return v;
      }
      // Handed out once: the next call no longer carries the reason.
      v.Ended = std::move(app.ended);
      app.ended.clear();
      return v;
    }
  }
  v.Running = true;
  v.State = "boost";
  // Asked from the connection and not from the view, so after a failover the page sees the entry
  // now in use.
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
  // While the match server is known, its exit replaces the one from the start, and both stay empty
  // if the apps do not list that region.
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
  // Samples and events are taken out, not copied. With two callers polling, each would get only a
  // part of them.
  v.Samples = s->history.takePending();
  v.Events = std::move(s->events);
  s->events.clear();
  v.Failovers = s->failovers;
  if (env.homeViewLocked) v.Home = env.homeViewLocked(*s);
  if (env.lineViewLocked) v.Line = env.lineViewLocked(*s);
  if (s->failing) v.State = "failing";
  return v;
}

// Sends the report on a task of the slot, so the stop does not wait for the network. The task owns
// copies of all it needs and no longer refers to the session. It takes App::mu, so callers must
// not hold it.
void sendMatch(App& app, const std::optional<apitypes::MatchReport>& m) {
  if (!m) return;
  auto api = app.api;
  // The App's own task context, so a shutdown also ends the repeated tries.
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
static SummaryView stopAndKeep(App& app, liveSession& s, const std::function<void()>& also = {}) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kStopFor);
  SummaryView sum = s.stop(*ctx);
  cancel();
  std::optional<apitypes::MatchReport> m;
  {
    std::lock_guard lk(s.mu);
    m = s.match;
  }
  // Called with no lock held, since it takes App::mu.
  sendMatch(app, m);
  RawJSON js{summaryJSON(sum)};
  if (app.opts.env.hooks.rememberLast) app.opts.env.hooks.rememberLast(app, s, js);
  {
    std::lock_guard lk(app.mu);
    // Set under the same lock as what also changes, so the page never finds an end reason whose
    // summary is not there yet.
    app.last = js;
    if (also) also();
  }
  return sum;
}

// Cancels a start in progress, stops the running session and returns its summary. With nothing
// running, a repeated stop gets the last summary again.
Result<SummaryView> stopLive(App& app) {
  std::shared_ptr<LiveSession> taken;
  {
    std::unique_lock lk(app.mu);
    cancelStartLocked(app, lk);
    // Taken out under the lock, so only one caller tears the session down. An endLive at the same
    // moment no longer finds it and returns.
    taken = std::move(app.live);
    app.live.reset();
  }
  app.noteAlive();
  if (taken) {
    auto s = std::dynamic_pointer_cast<liveSession>(taken);
    if (!s) {
      // Another kind of session is stopped through the common interface; only its game goes into
      // the summary.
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
  // A kept summary that cannot be decoded counts as none.
  if (!last.empty())
    if (auto r = FromJSON<SummaryView>(last.text)) return *r;
  return Fail(UIFail("not_running", "Ускорение не включено"));
}

Result<SummaryView> Stop(App& app) {
  const LiveEnv& env = envOf(app);
  // The main mode is switched off before the session goes; stopLive alone leaves it as it is.
  if (env.mainOff) env.mainOff(app);
  return stopLive(app);
}

// Ends a session because the control plane said so. It runs on a task of the slot and not on the
// connection's own, which the disconnect waits for.
void endLive(App& app, const std::shared_ptr<liveSession>& s, const std::string& reason) {
  // Raised before the session leaves the slot, so that the main screen's
  // watcher never sees neither a session nor an end in progress.
  app.ending.fetch_add(1);
  // Lowers ending on every way out, the early return included.
  struct Lower {
    App& a;
    ~Lower() { a.ending.fetch_sub(1); }
  } lower{app};
  {
    std::lock_guard lk(app.mu);
    // A stop may have taken the session, or a new one may be running by now. Only the very session
    // that reported the end may be removed.
    if (!s || app.live.get() != static_cast<LiveSession*>(s.get())) return;
    app.live.reset();
  }
  app.noteAlive();
  const LiveEnv& env = envOf(app);
  if (env.mainSessionEnded) env.mainSessionEnded(app, *s, reason);
  // The reason is kept for the next Live call, and the cached account is dropped so that it is
  // fetched anew.
  stopAndKeep(app, *s, [&] {
    app.ended = reason;
    app.cache.account.reset();
  });
  app.log.Info("session ended by the control plane", {{"reason", reason}});
}

// ---- JSON ----

template <class IO>
void Visit(IO& io, StartView& r) {
  // Fields marked with O vanish from the JSON when empty; the others are there even at zero.
  constexpr int O = json::kOmitEmpty;
  io("game", r.Game);
  io("region", r.Region);
  io("region_name", r.RegionName);
  io("edge", r.Edge);
  io("edge_city", r.EdgeCity);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
  io("backup", r.Backup, O);
  io("relay", r.Relay, O);
  io("protocol", r.Protocol);
  io("apps", r.Apps);
  io("direct", r.Direct);
  io("via", r.Via);
  io("links", r.Links);
  io("started_at", r.StartedAt);
  io("auto", r.Auto);
  io("locked", r.Locked);
  io("adaptive", r.Adaptive);
  io("servers", r.Servers);
}

template <class IO>
void Visit(IO& io, LiveServer& r) {
  io("region", r.Region);
  io("name", r.Name);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
}

template <class IO>
void Visit(IO& io, LiveView& r) {
  constexpr int O = json::kOmitEmpty;
  io("running", r.Running);
  io("state", r.State);
  io("samples", r.Samples);
  io("events", r.Events);
  io("edge", r.Edge);
  io("edge_city", r.EdgeCity);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
  io("rx_bytes", r.RxBytes);
  io("tx_bytes", r.TxBytes);
  io("failovers", r.Failovers);
  io("adaptive", r.Adaptive);
  io("server", r.Server, O);
  io("apps", r.Apps);
  io("ended", r.Ended, O);
  io("antiloss", r.Antiloss, O);
  io("home", r.Home, O);
  io("line", r.Line, O);
}

// Used for writing and reading alike: stopLive decodes the kept summary with these keys, so both
// directions change together.
template <class IO>
void Visit(IO& io, SummaryView& r) {
  constexpr int O = json::kOmitEmpty;
  io("game", r.Game);
  io("game_name", r.GameName);
  io("region_name", r.RegionName);
  io("route", r.Route);
  io("duration_ms", r.DurationMs);
  io("avg_o", r.AvgO);
  io("avg_d", r.AvgD);
  io("jit_o", r.JitO);
  io("jit_d", r.JitD);
  io("loss_o", r.LossO);
  io("loss_d", r.LossD);
  io("samples", r.Samples);
  io("failovers", r.Failovers);
  io("rx_bytes", r.RxBytes);
  io("tx_bytes", r.TxBytes);
  io("saved", r.Saved);
  io("relay", r.Relay, O);
  io("med_o", r.MedO);
  io("med_d", r.MedD);
  io("p95_o", r.P95O);
  io("p95_d", r.P95D);
  io("home", r.Home, O);
  io("background", r.Background, O);
}

}  // namespace velmo::desktop

namespace velmo {

namespace {
// Turns a null or missing list into [], so the page can walk it without a test. Looking up a
// missing key adds it as null first.
void arrays(json::Json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (j[k].is_null()) j[k] = json::Json::array();
}
}  // namespace

template <>
std::string ToJSON<desktop::StartView>(const desktop::StartView& v) {
  json::Json j = json::Encode(v);
  arrays(j, {"apps", "links"});
  return json::Dump(j);
}
template <>
std::string ToJSON<desktop::LiveView>(const desktop::LiveView& v) {
  json::Json j = json::Encode(v);
  arrays(j, {"samples", "events", "apps"});
  return json::Dump(j);
}
template <>
std::string ToJSON<desktop::SummaryView>(const desktop::SummaryView& v) { return json::Dump(json::Encode(v)); }
// Needed by stopLive, which keeps the last summary as text and has to return it as a value.
template <>
Result<desktop::SummaryView> FromJSON<desktop::SummaryView>(std::string_view text) {
  return json::DecodeText<desktop::SummaryView>(text);
}

}  // namespace velmo
