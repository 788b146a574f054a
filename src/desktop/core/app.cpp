#include "desktop/core/app.h"
#include "desktop/live/live.h"

#include <algorithm>
#include <system_error>

#include "apiclient/errors.h"
#include "desktop/core/crash.h"
#include "desktop/live/forecast.h"
#include "desktop/main/screen.h"
#include "desktop/core/osname.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

// The run mark of another copy of the program that is alive, if any.
bool OtherCopyRuns(const std::string& log_dir, System& sys) {
  auto m = ReadMark(Join(log_dir, "running.json"));
  return m && m->PID != sys.Pid() && sys.Running(m->PID);
}

}  // namespace

Result<std::unique_ptr<App>> App::New(Options o) {
  if (o.Mode.empty()) o.Mode = "app";
  Clock* clock = o.env.clock ? o.env.clock : &SystemClock();
  auto sink = std::make_shared<LogSink>(o.Paths.Log);
  Logger log = NewLogger(sink, o.Debug, clock);
  std::shared_ptr<System> sys = o.env.system ? o.env.system : NewSystem(log);

  auto ident = device::LoadOrCreate(o.Paths.Device, log);
  if (!ident) return Fail("device identity", ident.error());
  StateDrops dropped;
  State st = LoadState(o.Paths.State, &dropped);
  if (dropped.any()) {
    // Only the keys that lost something, as counts of entries.
    std::vector<Attr> attrs;
    auto add = [&](const char* key, std::size_t n) {
      if (n) attrs.emplace_back(key, static_cast<std::int64_t>(n));
    };
    add("session", dropped.session);
    add("email", dropped.email);
    add("last_game", dropped.lastGame);
    add("regions", dropped.regions);
    add("game_procs", dropped.gameProcs);
    add("main", dropped.main);
    add("last", dropped.last);
    add("hints", dropped.hints);
    add("slowed", dropped.slowed);
    log.Log(Level::Warn, "state: dropped what is over its bounds", attrs);
  }

  std::unique_ptr<App> a(new App(std::move(o)));
  a->clock_ = clock;
  a->sys_ = std::move(sys);
  a->sink = std::move(sink);
  a->log = std::move(log);
  SetDefaultLogger(a->log);  // parts given no logger of their own write to the App's log
  a->id = std::move(*ident);
  a->st = std::move(st);
  auto [tasks, stop] = Context::WithCancel(Context::Background());
  a->tasks_ = tasks;
  a->stopTasks_ = stop;

  // A second launch that got this far must leave the running copy's files
  // and the settings its session changed alone.
  const std::string log_dir = DirOf(a->opts.Paths.Log);
  a->otherCopy_ = OtherCopyRuns(log_dir, *a->sys_);
  if (a->otherCopy_) a->log.Info("another copy of Velmo runs");

  // A registration, and the account's session with it, belongs to one
  // service address: neither goes to another host.
  if (a->id.API != a->opts.APIURL) {
    a->id.API = a->opts.APIURL;
    a->id.DeviceID.clear();
    a->id.Token.clear();
    a->id.Address.clear();
    bool had_session = !a->st.Session.empty();
    a->st.Session.clear();
    a->st.Via.clear();
    if (!a->otherCopy_) {
      if (auto s = a->id.Save(a->opts.Paths.Device); !s) a->log.Warn("save device", {{"error", s.error()}});
      if (had_session) a->saveState();
    }
  }

  plugDiagnostics(a->opts.env.hooks);
  plugScout(a->opts.env.hooks);
  a->api = apiclient::Client::New(a->opts.APIURL, a->id.Token, a->opts.env.client);
  {
    App* self = a.get();
    Logger scanLog = a->log;
    a->catalog = std::make_shared<GameCatalog>(CatalogOptions{
        .api = a->api,
        .clock = a->clock_,
        .log = a->log,
        .procs = a->opts.env.procs,
        .scan = a->opts.env.scan ? a->opts.env.scan
                                 : std::function<library::ScanResult()>([scanLog, parsed = std::make_shared<library::VDFCache>()] {
                                   library::Places places = library::DefaultPlaces(scanLog);
                                   places.Parsed = parsed.get();
                                   return library::Scan(places);
                                 }),
        .fail = [self](const Error& e, std::string_view label) { return self->apiFail(e, label); },
        .dropped =
            [self](const std::vector<std::string>& ids) {
              std::lock_guard lk(self->mu);
              for (const auto& id : ids) self->cache.estimates.erase(id);
            },
    });
    a->icons = std::make_shared<IconHandler>(
        IconHandler::Options{.dir = Join(a->opts.Paths.Dir, "icons"), .api = a->api, .log = a->log});
  }
  a->log.Info("Velmo started", {{"version", a->opts.Version}, {"os", buildOS()}, {"mode", a->opts.Mode}, {"api", a->opts.APIURL}});

  if (a->opts.Mode == "app") {
    CrashHandOver capture = a->opts.env.crashCapture ? a->opts.env.crashCapture : CrashHandOver(CaptureCrashes);
    a->run = RunWatch::Start(log_dir, a->opts.Version, a->log, *a->sys_, *a->clock_, capture);
    a->startTasks();
    if (a->opts.env.watchSessionEnd) {
      App* self = a.get();
      if (auto r = WatchSessionEnd([self](const std::string& how) { self->sessionEnds(how); }); !r) {
        if (r.error().Code() == Errc::Unsupported)
          a->log.Info(kSessionEndLines.notHere);
        else
          a->log.Warn(kSessionEndLines.watchFailed, {{"error", r.error()}});
      }
    }
  }

  if (a->otherCopy_) return a;

  if (a->opts.Mode == "app" && a->opts.env.measureEdgesAtStart) {
    // A first edge list while the window and its page start; a page that
    // asks before it is done measures beside it.
    App* self = a.get();
    if (auto r = a->spawn([self] { (void)self->Network(false, self->tasks()); }); !r)
      a->log.Warn("measure the edges at start", {{"error", r.error()}});
  }
  a->repairLastRun();
  return a;
}

void App::startTasks() {
  App* self = this;
  threads_.emplace_back([self] {
    while (self->clock_->Sleep(*self->tasks_, self->opts.env.aliveEvery)) self->noteAlive();
  });
}

App::~App() {
  // Everything still under way uses the App: it is told to end first, and
  // then waited for, before any member goes. A start waiting for the live
  // slot finds the App closing and takes none; one connecting is cancelled.
  shut_ = true;
  {
    std::lock_guard lk(mu);
    if (liveSlot) {
      if (liveSlot->starting) liveSlot->cancelStart();
      liveSlot->freed.notify_all();
    }
  }
  stopTasks_();
  // The main screen's tasks and its operation under way.
  if (main) mainShutdown(*this);
  // The starts and stops on the page's threads.
  {
    std::unique_lock lk(mu);
    if (!liveSlot) liveSlot = std::make_shared<LiveSlot>();
    auto slot = liveSlot;
    slot->freed.wait(lk, [&] { return slot->calls == 0; });
  }
  // The live slot's tasks (a session's end, its tasks, match reports). Each
  // pass joins the ones a previous one's tasks left.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      ts = liveSlot->takeThreads();
    }
    if (ts.empty()) break;
    for (auto& t : ts) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
  {
    std::shared_ptr<LiveSlot> slot;
    std::lock_guard lk(mu);
    slot = std::move(liveSlot);
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void App::Shutdown() {
  if (shut_.exchange(true)) return;
  closeBy_ = std::chrono::steady_clock::now() + kCloseBudget;
  // What is left of the close's budget, at least floor.
  auto left = [this](Duration floor) {
    return std::max<Duration>(std::chrono::duration_cast<Duration>(closeBy_ - std::chrono::steady_clock::now()), floor);
  };
  const Hooks& h = opts.env.hooks;
  // A start still connecting is told to stop before anything waits: a
  // Play-screen start that took the main screen over holds the main screen's
  // operation lock, which the main screen's end waits for. A start that has
  // not taken the slot yet finds the App closing and takes none.
  {
    std::lock_guard lk(mu);
    if (liveSlot) {
      if (liveSlot->starting) liveSlot->cancelStart();
      // A start or a stop waiting for an end sees the App closing.
      liveSlot->freed.notify_all();
    }
  }
  if (h.mainShutdown) h.mainShutdown(*this);

  std::shared_ptr<LiveSession> s;
  {
    std::unique_lock lk(mu);
    // A start still connecting is cancelled first, so that it cannot publish
    // a session after this point.
    if (liveSlot && liveSlot->starting) {
      liveSlot->cancelStart();
      auto slot = liveSlot;
      Duration wait = left(Duration::zero());
      if (opts.env.live) wait = std::min(wait, opts.env.live->startWait);
      slot->freed.wait_for(lk, wait, [&] { return !slot->starting; });
    }
    s = std::move(live);
    live.reset();
  }
  if (s) {
    LiveSession::Stopped out = s->Stop(left(std::chrono::seconds(1)));
    if (h.rememberLast) h.rememberLast(*this, *s, out.summary);
    if (out.match) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
      if (auto r = api->Match(*ctx, *out.match); !r) log.Info("match report", {{"error", r.error()}});
      cancel();
    }
  }
  stopTasks_();
  joinThreads();
  log.Info("Velmo closed");
  if (run) run->End();
  sink->Close();
}

// ---- games ----

Result<GamesView> App::Games() {
  Picks picks;
  std::string lastGame;
  {
    std::lock_guard lk(mu);
    picks = st.Set.GameProcs;
    lastGame = st.Set.LastGame;
  }
  return catalog->Games(tasks_, picks, lastGame);
}

std::vector<std::string> App::Running() {
  Picks picks;
  {
    std::lock_guard lk(mu);
    picks = st.Set.GameProcs;
  }
  return catalog->Running(tasks_, picks);
}

// ---- state and settings ----

void App::saveState() {
  if (auto r = SaveState(st, opts.Paths.State); !r) log.Warn("save state", {{"error", r.error()}});
}

Result<void> App::changeStateLocked(const std::function<Result<void>(State&)>& change) {
  State next = st;
  if (auto r = change(next); !r) return r;
  if (next == st) return Ok();
  if (auto r = SaveState(next, opts.Paths.State); !r) {
    log.Warn("save state", {{"error", r.error()}});
    return Fail(UIFail("not_saved", Cat(texts::kNotSaved, r.error().Text())));
  }
  st = std::move(next);
  return Ok();
}

Result<void> App::changeState(const std::function<Result<void>(State&)>& change) {
  std::lock_guard lk(mu);
  return changeStateLocked(change);
}

Settings App::GetSettings() {
  std::lock_guard lk(mu);
  return st.Set;
}

Result<void> App::SetSlowUpdates(bool on) {
  if (auto r = changeState([on](State& s) { s.Set.SlowUpdates = on; return Ok(); }); !r) return r;
  log.Info("setting", {{"slow_updates", on}});
  return Ok();
}

Result<void> App::SetWiFiGame(bool on) {
  if (auto r = changeState([on](State& s) { s.Set.WiFiGame = on; return Ok(); }); !r) return r;
  log.Info("setting", {{"wifi_game", on}});
  return Ok();
}

Result<void> App::SetWholeGames(bool on) {
  if (auto r = changeState([on](State& s) { s.Set.NoWhole = !on; return Ok(); }); !r) return r;
  log.Info("setting", {{"whole_games", on}});
  return Ok();
}

namespace {

// A game id the page sent: no longer than any real one.
Result<void> gameIDOK(const std::string& game) {
  if (game.size() > kMaxIDBytes) return Fail(UIFail("unknown_game", texts::kNoSuchGame));
  return Ok();
}

}  // namespace

Result<void> App::SetRegion(const std::string& game, const std::string& region) {
  bool automatic = region.empty() || region == "auto";
  if (auto ok = gameIDOK(game); !ok) return ok;
  if (region.size() > kMaxIDBytes) return Fail(UIFail("bad_region", texts::kNoSuchRegion));
  auto kept = changeState([&](State& s) -> Result<void> {
    auto& regions = s.Set.Regions;
    if (!automatic && !regions.contains(game) && regions.size() >= kMaxFixedRegions)
      return Fail(UIFail("too_many", Cat(texts::kTooManyFixedRegions, kMaxFixedRegions,
                                         texts::kTooManyFixedRegionsTail)));
    if (automatic) regions.erase(game);
    else regions[game] = region;
    return Ok();
  });
  if (!kept) return kept;
  const Hooks& h = opts.env.hooks;
  if (automatic) {
    if (h.restoreGameHints) h.restoreGameHints(*this, game);
  } else if (h.applyGameHint) {
    (void)h.applyGameHint(*this, game, region);
  }
  return Ok();
}

Result<void> App::SetLastGame(const std::string& game) {
  if (auto ok = gameIDOK(game); !ok) return ok;
  return changeState([&](State& s) {
    s.Set.LastGame = game;
    return Ok();
  });
}

bool App::wholeOK() {
  std::lock_guard lk(mu);
  return !st.Set.NoWhole;
}

std::string App::deviceName() {
  std::string h = sys_->HostName();
  return h.empty() ? texts::kDefaultComputerName : h;
}

Result<void> App::OpenDocument(const std::string& name) {
  static constexpr const char* kDocs[] = {"oferta", "privacy", "soglasie"};
  bool known = false;
  for (const char* d : kDocs) known = known || name == d;
  if (!known) return Fail(UIFail("error", texts::kNoSuchDocument));
  if (!browse) return Fail(UIFail("error", texts::kNoBrowser));
  browse(Cat(kWebSite, name, "/"));
  return Ok();
}

// ---- run watch ----

void App::noteAlive() {
  // The session is asked outside mu: its own lock is never held with mu.
  std::shared_ptr<LiveSession> s;
  {
    std::lock_guard lk(mu);
    s = live;
  }
  if (run) run->Alive(s ? s->Game() : std::string());
}

void App::sessionEnds(const std::string& how) {
  if (run) run->EndedWithSession(how);
  log.Info(kSessionEndLines.ends, {{"how", how}});
}

std::optional<LastExitView> App::LastExit() {
  if (!run || !run->Previous() || run->Previous()->Kind == "restart") return std::nullopt;
  LastExitView v = *run->Previous();
  v.Crash.clear();
  return v;
}

// ---- errors ----

namespace {

// True when s holds a Russian letter (А to я; Ё and ё do not count).
bool HasRussian(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    auto c0 = static_cast<unsigned char>(s[i]), c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c0 & 0xE0) != 0xC0 || (c1 & 0xC0) != 0x80) continue;
    unsigned cp = ((c0 & 0x1Fu) << 6) | (c1 & 0x3Fu);
    if (cp >= 0x410 && cp <= 0x44F) return true;
  }
  return false;
}

}  // namespace

Error App::apiFail(const Error& err, std::string_view label) {
  if (FindUI(err)) return err;
  if (const auto* se = err.Find<apitypes::Error>()) {
    std::string msg = se->Message;
    if (se->Code == "internal") msg = texts::kServerInternal;
    else if (se->Code == "no_route")
      msg = texts::kNoFreeRoute;
    else if (se->Code == "unauthorized" || se->Code == "unknown_device") msg = kExpiredMsg;
    else if (se->Code == "too_many_requests" && msg.empty()) msg = texts::kTooManyRequests;
    if (!HasRussian(msg)) msg = Cat(label, ": ", msg);
    log.Warn(label, {{"code", se->Code}, {"status", se->Status}, {"error", se->Message}});
    return UIFail(se->Code, std::move(msg));
  }
  std::string text = err.Text();
  if (err.Is(Errc::Unavailable) || err.Is(Errc::Timeout) || text.find("dial tcp") != std::string::npos ||
      text.find("no such host") != std::string::npos) {
    log.Warn(label, {{"error", text}});
    return UIFail("offline", kOfflineMsg);
  }
  log.Error(label, {{"error", text}});
  return UIFail("error", Cat(label, ": ", text));
}

// ---- the App's own threads ----

Result<void> App::spawn(std::function<void()> fn) {
  std::lock_guard lk(threadsMu_);
  try {
    threads_.emplace_back(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Errc::Exhausted, Cat("start a thread: ", e.what()));
  }
  return Ok();
}

// Joins the threads started so far; one spawned meanwhile is joined by the
// next call or by the destructor.
void App::joinThreads() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(threadsMu_);
    ts.swap(threads_);
  }
  for (auto& t : ts)
    if (t.joinable()) t.join();
}

}  // namespace velmo::desktop
