/*
 * Learns which servers a program talks to by tracing its traffic and sending the targets to the
 * service. LearnStart and LearnGame build a job and hand it to commonStart, which replaces the
 * App's current job and starts a detached Runner. The Runner moves the view through wait (if the
 * program is not up yet), listen, send, measure and done, or ends it in error, while LearnState
 * copies the view for the page. The App's mutex guards the current job, and each job's own mutex
 * guards its view and until. StopLearning has to finish before the App is destroyed.
 */
#include "desktop/learn/learn.h"

#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

#include "apiclient/errors.h"
#include "base/detached.h"
#include "base/strings.h"
#include "desktop/core/texts.h"
#include "learn/programs.h"
#include "learn/watch.h"

namespace velmo::desktop {

namespace {

using learn::LearnView;
namespace text = learn::learntext;

constexpr auto kWaitFor = std::chrono::seconds(300);
constexpr auto kMeasureFor = std::chrono::seconds(25);
constexpr auto kCallFor = std::chrono::seconds(20);
constexpr auto kRound = std::chrono::seconds(1);

// The learn tasks of each App, so that StopLearning can wait for them.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
std::mutex tasksMu;
// Keyed by the App's address, so StopLearning erases the entry lest a later App at the same
// address find it. The shared pointer lets a task keep using its counter after that.
std::map<const App*, std::shared_ptr<Tasks>> tasksOf;

std::shared_ptr<Tasks> tasksFor(const App& app) {
  std::lock_guard l(tasksMu);
  auto& t = tasksOf[&app];
  if (!t) t = std::make_shared<Tasks>();
  return t;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

bool hasSlash(std::string_view s) { return s.find_first_of("/\\") != std::string_view::npos; }

std::vector<learn::ExitView> exitViews(const apitypes::LearnResponse& r) {
  std::vector<learn::ExitView> out;
  for (const auto& e : r.Exits) out.push_back({e.Exit, e.City, e.Metrics.RTTMs, e.Measured});
  return out;
}

void takeAnswer(LearnView& v, const apitypes::LearnResponse& r) {
  v.Exits = exitViews(r);
  v.Best = r.Best;
  v.Nets = static_cast<std::int64_t>(r.Prefixes.size());
}

bool running(std::string_view name) { return !learn::pidsNamed(name).empty(); }

class Runner {
 public:
  Runner(App& app, LearnParts parts, std::shared_ptr<LearnJob> job)
      : app_(app), parts_(std::move(parts)), job_(std::move(job)) {}

  void run() {
    std::string process, kind;
    {
      std::lock_guard l(job_->mu);
      process = job_->view.Process;
      kind = job_->view.Kind;
    }
    app_.log.Info("learning", {{"process", process}, {"kind", kind}, {"game", job_->game}});
    auto r = learnSteps();
    if (!r) fail(r.error().first, r.error().second);
  }

 private:
  using Failure = std::pair<std::string, Error>;  // the page's text, the cause (may be empty)
  // An empty message goes with a cancelled job; fail returns before it could reach the page.
  static std::unexpected<Failure> Stop(std::string_view msg, Error cause = {}) {
    return std::unexpected(Failure{std::string(msg), std::move(cause)});
  }

  // Each step; a failure names the page's text. A cancelled job returns
  // quietly (the failure step does nothing then).
  std::expected<void, Failure> learnSteps() {
    const ContextPtr& ctx = job_->ctx;
    Clock& clock = app_.clock();

    // Wait for a process of the job.
    std::string runningName = firstRunning(job_->procs);
    if (runningName.empty()) {
      job_->set([](LearnView& v) { v.State = "wait"; });
      MonoTime deadline = clock.Now() + kWaitFor;
      while (runningName.empty() && !ctx->Done() && clock.Now() < deadline) {
        // The sleep is cut at the deadline and the check follows it, so a program that starts in
        // the last round is still found.
        clock.SleepUntil(*ctx, std::min(deadline, clock.Now() + kRound));
        runningName = firstRunning(job_->procs);
      }
      // A cancelled wait also lands here; fail then sees the finished context and drops the
      // message.
      if (runningName.empty()) return Stop(text::kNeverStarted, learn::errNoRunningProcess());
    }

    // The names to listen to and the process learned.
    std::vector<std::string> names = job_->listenTo(runningName, running);
    // This name goes to the service. A picked job keeps the program the user chose, even when
    // others are listened to as well.
    std::string process = !job_->picked ? names.front() : runningName;
    if (names.size() > 1)
      app_.log.Info("learning: the game's own program", {{"picked", process}, {"listen", joined(names)}});
    {
      std::lock_guard l(job_->mu);
      job_->view.State = "listen";
      job_->view.Process = process;
      // From here on LearnState can count down; until now the field was zero and the view showed
      // the full window.
      job_->until = clock.Now() + parts_.listen;
    }

    // The callback shows interim findings while the trace runs. The rows are built before the
    // job's mutex is taken, which keeps the lock short.
    auto traced = learn::WatchAny(ctx, names, parts_.listen, [this](const std::vector<learn::Found>& snap) {
      auto rows = learn::foundViews(snap);
      job_->set([&](LearnView& v) { v.Found = std::move(rows); });
    });
    // Checked before the result, so that a cancelled trace is not reported as a failure or as no
    // traffic.
    if (ctx->Done()) return Stop("");  // cancelled: the failure step does nothing
    if (!traced) {
      const Error& e = traced.error();
      if (learn::IsNoRunningProcess(e)) return Stop(text::kClosed, e);
      // This case is recognised by the word "administrator" in the error's text, so that wording
      // must stay in step with the check.
      if (e.Text().find("administrator") != std::string::npos) return Stop(text::kAdmin, e);
      return Stop(Cat(text::kTraceFailed, e.Text()), e);
    }
    auto rows = learn::foundViews(*traced);
    job_->set([&](LearnView& v) { v.Found = rows; });
    if (traced->empty()) return Stop(text::kNoTraffic);

    // If one of the game's own programs is running by now, its name is sent instead of the picked
    // one. Clearing picked also keeps the pick from being stored in the settings below.
    if (job_->picked)
      for (const auto& n : job_->catalog)
        if (running(n)) {
          app_.log.Info("learning: the game's own program started", {{"picked", process}, {"game", n}});
          process = n;
          job_->picked = false;
          break;
        }

    bool fakeIP = false;
    auto targets = learn::learnTargets(*traced, fakeIP);
    // Traffic was seen but left no target to send; the flag chooses which reason the page shows.
    if (targets.empty()) return Stop(fakeIP ? text::kFakeIP : text::kOnlyServices);

    apitypes::LearnRequest req;
    {
      // Only the view needs the lock: game is set before the task starts and does not change
      // afterwards.
      std::lock_guard l(job_->mu);
      job_->view.State = "send";
      req.Name = job_->view.Name;
      req.Kind = job_->view.Kind;
    }
    req.Process = process;
    req.Game = job_->game;
    req.Targets = std::move(targets);
    req.Live = false;
    auto answer = learnCall(app_, ctx, [&](const Context& c) { return app_.api->Learn(c, req); });
    if (ctx->Done()) return Stop("");
    if (!answer) {
      if (apiclient::Code(answer.error()) == "no_servers") return Stop(text::kNoServers, answer.error());
      Error ui = app_.apiFail(answer.error(), text::kAddLabel);
      const UIError* u = FindUI(ui);
      return Stop(u ? u->Msg : answer.error().Text(), answer.error());
    }

    apitypes::LearnResponse latest = std::move(*answer);
    job_->set([&](LearnView& v) {
      v.State = "measure";
      v.Game = latest.Game;
    });
    MonoTime deadline = clock.Now() + kMeasureFor;
    // Running out of time is not a failure: the job finishes with the latest answer, ready or not.
    while (!latest.Ready && clock.Now() < deadline) {
      job_->set([&](LearnView& v) { takeAnswer(v, latest); });
      if (!clock.Sleep(*ctx, kRound)) return Stop("");  // cancelled: silently
      auto next = learnCall(app_, ctx, [&](const Context& c) { return app_.api->LearnStatus(c, latest.Game); });
      if (ctx->Done()) return Stop("");
      // A failed poll keeps the previous answer, and the next round tries again.
      if (next) latest = std::move(*next);
    }

    {
      std::lock_guard l(app_.mu);
      // The picked programs are kept up to the number the state loads.
      auto& picks = app_.st.Set.GameProcs;
      // The pick is stored only if the service answered for the same game. A game already in the
      // map may be updated even when the map is full; a new one needs a free place.
      if (job_->picked && latest.Game == job_->game &&
          (picks.contains(job_->game) || picks.size() < kMaxGameProcs)) {
        picks[job_->game] = process;
        app_.saveState();
      }
      // Estimates, catalogue and rules cached before this learning may no longer fit the game's
      // new servers, so they are dropped before the page sees "done".
      app_.cache.estimates.erase(latest.Game);
    }
    if (parts_.forgetCatalog) parts_.forgetCatalog(app_);
    if (parts_.forgetRules) parts_.forgetRules(app_, latest.Game);

    job_->set([&](LearnView& v) {
      v.State = "done";
      v.Name = latest.Name;
      takeAnswer(v, latest);
    });
    app_.log.Info("learned", {{"process", process},
                              {"game", latest.Game},
                              {"networks", static_cast<std::int64_t>(latest.Prefixes.size())},
                              {"best", latest.Best}});
    // This ends the context only. The job stays in app.learning, so the page can still read the
    // finished view.
    job_->cancel();
    return {};
  }

  std::string firstRunning(const std::vector<std::string>& names) {
    for (const auto& n : names)
      if (running(n)) return n;
    return {};
  }

  void fail(const std::string& msg, const Error& cause) {
    // A cancelled job was dropped or replaced, so it neither logs nor writes an error.
    if (job_->ctx->Done()) return;
    std::string process;
    {
      std::lock_guard l(job_->mu);
      process = job_->view.Process;
    }
    if (cause.Empty()) app_.log.Warn("learning failed", {{"process", process}});
    else app_.log.Warn("learning failed", {{"process", process}, {"error", cause}});
    job_->set([&](LearnView& v) {
      v.State = "error";
      v.Error = msg;
    });
    job_->cancel();
  }

  App& app_;
  LearnParts parts_;
  std::shared_ptr<LearnJob> job_;
};

Result<void> commonStart(App& app, const LearnParts& parts, std::shared_ptr<LearnJob> job) {
  if (!app.signedIn()) return Fail(UIFail("unauthorized", texts::kSignIn));
  // Declared outside the locked block, so that if this is the last reference, the old job is
  // destroyed after app.mu is released.
  std::shared_ptr<LearnJob> old;
  {
    std::lock_guard l(app.mu);
    if (app.live) return Fail(UIFail("busy", texts::kAddBetweenMatches));
    old = std::move(app.learning);
    if (old) old->cancel();
    // The context and cancel function are set before the job is published, so LearnCancel finds
    // them ready. The set below takes the job's mutex while app.mu is held; never take the two in
    // the opposite order.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    job->ctx = ctx;
    job->cancel = cancel;
    job->set([](LearnView& v) {
      v.State = "listen";
      v.Left = learn::kListenSeconds;
      v.Found.clear();
      v.Exits.clear();
    });
    app.learning = job;
  }
  auto tasks = tasksFor(app);
  {
    // Counted before the task starts; otherwise a StopLearning called at once could see zero and
    // let the App go while the task still uses it.
    std::lock_guard l(tasks->mu);
    ++tasks->running;
  }
  StartDetached([&app, parts, job, tasks] {
    Runner(app, parts, job).run();
    // The Runner is gone by this point and the App is no longer touched, so a waiter may go on as
    // soon as the count reaches zero.
    std::lock_guard l(tasks->mu);
    --tasks->running;
    tasks->cv.notify_all();
  });
  return Ok();
}

}  // namespace

void LearnJob::set(const std::function<void(learn::LearnView&)>& change) {
  std::lock_guard l(mu);
  change(view);
}

std::vector<std::string> LearnJob::listenTo(const std::string& runningName,
                                            const std::function<bool(std::string_view)>& isRunning) {
  return learn::listenNames(runningName, picked, catalog, isRunning);
}

// The catalogue only adds game ids: without it, or when the call fails, the programs are listed
// with an empty id. Names are matched with case folded, and if two games claim one name, the later
// in the list wins.
Result<std::vector<learn::ProcView>> LearnProcesses(App& app, const LearnParts& parts) {
  auto programs = learn::Candidates();
  std::map<std::string, std::string> gameOf;
  if (parts.catalog) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCallFor);
    if (auto list = parts.catalog(app, ctx); list && *list)
      for (const auto& g : **list)
        for (const auto& [platform, names] : g.Processes)
          for (const auto& n : names) gameOf[learn::foldCase(n)] = g.ID;
    cancel();
  }
  std::vector<learn::ProcView> out;
  out.reserve(programs.size());
  for (const auto& p : programs) {
    auto it = gameOf.find(learn::foldCase(p.Exe));
    out.push_back({p.Exe, p.Name, p.UDP, p.TCP, it == gameOf.end() ? "" : it->second});
  }
  return out;
}

Result<void> LearnStart(App& app, const LearnParts& parts, const std::string& process, const std::string& name,
                        const std::string& kind) {
  std::string proc(TrimSpace(process));
  // Programs are matched by process name, so a path is refused.
  if (proc.empty() || hasSlash(proc)) return Fail(UIFail("bad_process", texts::kPickFromList));
  auto job = std::make_shared<LearnJob>();
  job->procs = {proc};
  job->view.Process = proc;
  job->view.Name = std::string(TrimSpace(name));
  // Any kind but "app" counts as a game.
  job->view.Kind = kind == "app" ? "app" : "game";
  return commonStart(app, parts, std::move(job));
}

Result<void> LearnGame(App& app, const LearnParts& parts, const std::string& game, const std::string& picked) {
  if (!parts.catalog) return Fail(Errc::Unavailable, "the catalogue is not available");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCallFor);
  auto list = parts.catalog(app, ctx);
  cancel();
  if (!list) return Fail(list.error());
  // Points into the catalogue that list keeps alive, so it must not be used beyond this function.
  const apitypes::GameSummary* entry = nullptr;
  if (*list)
    for (const auto& g : **list)
      if (g.ID == game) entry = &g;
  if (!entry) return Fail(UIFail("unknown_game", texts::kGameGone));
  std::string pick(TrimSpace(picked));
  if (hasSlash(pick)) return Fail(UIFail("bad_process", texts::kPickFromList));

  auto job = std::make_shared<LearnJob>();
  {
    std::lock_guard l(app.mu);
    // The names draw on the picks saved in the settings, which app.mu guards.
    job->procs = procsOf(*entry, &app.st.Set.GameProcs);
  }
  job->game = game;
  job->view.Name = entry->Name;
  job->view.Kind = "game";
  job->view.Game = game;
  // A pick becomes the only name waited for. The game's own names, taken without the saved picks,
  // are kept aside so the Runner can prefer one that is running.
  if (!pick.empty()) {
    job->procs = {pick};
    job->picked = true;
    job->catalog = procsOf(*entry, nullptr);
  }
  if (job->procs.empty()) return Fail(UIFail("pick_process", texts::kStartTheGame));
  job->view.Process = job->procs.front();
  return commonStart(app, parts, std::move(job));
}

learn::LearnView LearnState(App& app) {
  std::shared_ptr<LearnJob> job;
  {
    std::lock_guard l(app.mu);
    // The pointer is copied and app.mu released before the job's mutex is taken, so the job stays
    // alive even if it is replaced meanwhile.
    job = app.learning;
  }
  if (!job) return {};
  std::lock_guard l(job->mu);
  LearnView v = job->view;
  if (v.State == "listen" && job->until != MonoTime{}) {
    // Rounded to whole seconds: 12.6 s left shows 13, 0.4 s shows 0, and a window already past
    // stays at 0.
    double left = std::chrono::duration<double>(job->until - app.clock().Now()).count();
    v.Left = std::max<std::int64_t>(0, std::llround(left));
  }
  return v;
}

// Returns without waiting: the task ends at its next look at the context, while LearnState already
// gives an empty view.
void LearnCancel(App& app) {
  std::shared_ptr<LearnJob> job;
  {
    std::lock_guard l(app.mu);
    job = std::move(app.learning);
    app.learning.reset();
  }
  if (job) job->cancel();
}

std::optional<GameServersView> GameServers(App& app, const LearnParts& parts, const std::string& game) {
  if (game != "valorant") return std::nullopt;
  auto r = parts.valorant ? parts.valorant() : gamelog::Valorant();
  if (!r) {
    // Having no log is an ordinary case and is not logged; other read errors are.
    if (!gamelog::IsNoLog(r.error())) app.log.Warn("valorant log", {{"error", r.error()}});
    return std::nullopt;
  }
  return GameServersView{r->List, r->At == WallTime{} ? 0 : UnixMillis(r->At), r->Entry};
}

Result<apitypes::LearnResponse> learnCall(App& app, const ContextPtr& ctx, const LearnFn& call) {
  // Both tries share this one deadline, so the second gets only the time that is left.
  auto [c, cancel] = Context::WithTimeout(ctx, kCallFor);
  auto r = call(*c);
  // Only an unauthorized answer leads to a second try; whatever that one returns is final.
  if (!r && apiclient::IsUnauthorized(r.error())) {
    if (auto re = app.reRegister(); !re) {
      cancel();
      return Fail(re.error());
    }
    r = call(*c);
  }
  cancel();
  return r;
}

// Do not call this with app.mu held or from a learn task: LearnCancel takes that mutex, tasks may
// need it to finish, and a task would wait for itself.
void StopLearning(App& app) {
  LearnCancel(app);
  auto tasks = tasksFor(app);
  {
    std::unique_lock l(tasks->mu);
    tasks->cv.wait(l, [&] { return tasks->running == 0; });
  }
  std::lock_guard l(tasksMu);
  tasksOf.erase(&app);
}

}  // namespace velmo::desktop
