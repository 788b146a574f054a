// The App: the one object that the page drives. Every page operation works
// on it (desktop/core/operations.h); every other part of the desktop program
// hangs off it.
//
// Locks. mu guards the state, the identity, the API client's token, the
// caches, the live-session pointer, the last summary, the service's end
// reason, the learn job and the games being estimated; it is held only to
// read or change them, never across a request, a probe or a wait. mainMu
// guards the main screen's state, its found programs and the moved games; no
// code holds mu and mainMu together. mainOp is held for a whole main-screen
// operation and is never taken while mu or mainMu is held. A name ending in
// Locked needs mu held (on another object: that object's own mu); one ending
// in InOp needs mainOp, one ending in UnderMainMu needs mainMu.
//
// Threads: the alive task (every Env::aliveEvery), the packet-priority
// clean-up at start, the thread that reads the end of the user's session, and
// the page's callers, any number at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apitypes/apitypes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/games/games.h"
#include "desktop/games/icons.h"
#include "desktop/core/logs.h"
#include "desktop/core/paths.h"
#include "desktop/core/run.h"
#include "desktop/core/state.h"
#include "desktop/core/sys.h"
#include "desktop/core/uierror.h"
#include "device/identity.h"
#include "routing/metrics.h"
#include "rules/game.h"

namespace velmo::desktop {

class App;
struct MainParts;
struct NetworkView;
struct EstimateView;
struct LiveEnv;   // desktop/live/live.h
struct LiveSlot;  // desktop/live/live.h

// A running live session as the App sees it; the live-acceleration code
// provides it. The App calls it only without holding mu.
class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual std::string Game() const = 0;
  // The start view of the running session, for problem reports.
  virtual RawJSON StartViewJSON() const = 0;
  struct Stopped {
    RawJSON summary;
    std::optional<apitypes::MatchReport> match;
  };
  // Stops the session; its disconnect waits at most disconnect.
  virtual Stopped Stop(Duration disconnect) = 0;
};

// An edge of the measured edge list, for the diagnostics.
struct DiagEdge {
  std::string ID;
  std::string City;
};

// One page operation: the JSON array of the page's arguments in, the result
// as JSON text ("null" for none) out, or the rejection text "code|message".
using OperationFn = std::function<std::expected<std::string, std::string>(std::string_view args_json)>;

// Where the later parts of the program plug into the App. Every hook may be
// unset; an unset hook does nothing (or reports that the part is not there).
struct Hooks {
  // Turns the main screen off for good (the window closes).
  std::function<void(App&)> mainShutdown;
  // Turns the main screen off and stops every session, the Play screen's and
  // the main screen's, a start still connecting too (the sign-out).
  std::function<void(App&)> endSessions;
  // Puts a game's own settings file back / writes the region into it (gives
  // the region when its files hold it now, else "").
  std::function<void(App&, const std::string& game)> restoreGameHints;
  std::function<std::string(App&, const std::string& game, const std::string& region)> applyGameHint;
  // Removes the packet-priority policy a session left.
  std::function<Result<void>(App&, const Context&)> clearGamePriority;
  // Keeps the last-session card of a stopped session.
  std::function<void(App&, LiveSession&, const RawJSON& summary)> rememberLast;
  // The edge list measured afresh: its view and its edges.
  std::function<Result<std::pair<RawJSON, std::vector<DiagEdge>>>(App&, const Context&)> network;
  // A fresh forecast of a game.
  std::function<Result<RawJSON>(App&, const Context&, const std::string& game)> estimate;
  // A game's rules.
  std::function<Result<rules::Game>(App&, const Context&, const std::string& game)> gameRules;
  // Starts the scout over a freshly measured edge list; returns at once.
  std::function<void(App&, std::shared_ptr<const NetworkView>)> scout;
  // What the main screen calls of live acceleration and the computer
  // (main/screen.h); unset: the defaults.
  std::shared_ptr<const MainParts> mainParts;
};

// Gives an unset scout hook the App's own scout (desktop/live/scout.cpp).
void plugScout(Hooks& h);

// The parts of the App's surroundings that tests replace.
struct Env {
  Clock* clock = nullptr;               // nullptr: the system clock
  std::shared_ptr<System> system;       // nullptr: this system's adapter
  apiclient::ClientOptions client;      // the API client's transport
  CrashHandOver crashCapture;           // unset: CaptureCrashes
  bool watchSessionEnd = true;          // watch for the end of the user's session
  // Measure the edges as soon as the App is built (app mode), beside the
  // window's start, so that the page's first edge list is the cached one.
  bool measureEdgesAtStart = false;
  Duration aliveEvery = std::chrono::seconds(60);
  std::shared_ptr<ProcessSource> procs;       // nullptr: this system's process table
  std::function<library::ScanResult()> scan;  // unset: this computer's launchers
  // Measures an edge's UDP echo address; unset: session::MeasureEdge.
  std::function<Result<routing::Metrics>(const Context&, const std::string& addr)> measureEdge;
  // Measures a request's regions directly; unset: session::ProbeDirectChecked.
  std::function<std::pair<std::vector<apitypes::DirectProbe>, bool>(const Context&, apiclient::Client&, const Logger&,
                                                                    const apitypes::ConnectRequest&)>
      probeDirect;
  Hooks hooks;
  // What the live session is built on; nullptr: this system's parts.
  std::shared_ptr<LiveEnv> live;
};

struct Options {
  std::string APIURL;
  std::string Version;
  desktop::Paths Paths;
  bool Debug = false;
  std::string Mode;  // "app" or "install"; empty means "app"
  Env env;
};

// The caches shared by the page operations (under mu).
// The catalogue and the rules are kept by App::catalog.
struct Cache {
  std::map<std::string, std::string> cities;
  std::shared_ptr<const NetworkView> edges;
  WallTime edgesAt{};
  std::map<std::string, std::shared_ptr<const EstimateView>> estimates;
  std::optional<std::string> account;  // the last account view, as JSON
  WallTime scoutAt{};
  bool scouting = false;
};

// The learn job and the main screen's state belong to their own parts.
struct LearnJob;
struct MainState;
struct FoundPrograms;

// The account view that Login and Account give.
struct DeviceView {
  std::string ID;
  std::string Name;
  std::string Created;
  bool Connected = false;
  bool Me = false;
};
struct AccountView {
  std::string Email;
  std::string Via;
  std::string Staff;
  std::vector<DeviceView> Devices;
  std::string OS;  // the system this computer runs, as the page names it
};
std::string EncodeAccount(const AccountView& v);

class App {
 public:
  // Builds the App; fails only when the device identity can be neither
  // loaded nor created. Opens the log and makes its logger the program's
  // default (SetDefaultLogger), loads the identity and the state, builds the
  // API client, and in the mode "app" starts the run watch and the watch for
  // the end of the user's session (without a system bus only a warning). It
  // then undoes what a previous run left (repairLastRun) unless another copy
  // of the program is alive (its run mark names a running process of this
  // program): a second launch changes nothing of the running copy's files or
  // settings.
  static Result<std::unique_ptr<App>> New(Options opts);
  // Ends and waits for everything still under way before any member goes:
  // a start waiting for the live slot or connecting, a stop, the main
  // screen's operation and tasks, the live slot's threads (a session's end
  // and tasks, match reports) and the App's own.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window closed: ends the main screen and a live session, removes the
  // run mark and closes the log. Called once. The main screen's end, the
  // wait for a start and the live session's stop share one budget,
  // kCloseBudget (closeBy). In order: a start still connecting cancelled;
  // the mainShutdown hook (which waits for the main screen's operation
  // until closeBy, leaving a stop still under way to the App's end); the
  // wait for that start to let the slot go; the live session's stop (what is
  // left, at least 1 s); the rememberLast hook; the match report (3 s, one
  // try); the end of the App's tasks; "Velmo closed"; the removal of the run
  // mark; the closing of the log file (later lines reach only the ring).
  void Shutdown();

  // ---- page operations: app, state and settings ----
  std::string Version() const { return opts.Version; }
  std::string Mode() const { return opts.Mode; }
  Settings GetSettings();
  // Each setter answers the UIError "not_saved" when the state file did not
  // take the change, which is then not made (changeState).
  Result<void> SetSlowUpdates(bool on);
  Result<void> SetWiFiGame(bool on);
  // Both refuse ids longer than real ones, and SetRegion a fixed region for
  // more games than kMaxFixedRegions (a UIError each).
  Result<void> SetRegion(const std::string& game, const std::string& region);
  Result<void> SetLastGame(const std::string& game);
  Result<void> OpenDocument(const std::string& name);
  Result<void> SetWholeGames(bool on);

  // ---- page operations: sign-in and account ----
  Result<void> RequestCode(const std::string& email);
  Result<apitypes::CodeStatus> CodeStatus(const std::string& email);
  Result<std::optional<AccountView>> Login(const std::string& email, const std::string& code);
  void Logout();
  Result<std::optional<AccountView>> Account();
  Result<void> RemoveDevice(const std::string& id);

  // ---- page operations: games ----
  Result<GamesView> Games();
  std::vector<std::string> Running();

  // ---- page operations: edges and forecasts ----
  // The measured edge list; the cached one while younger than 60 s unless
  // fresh. Its work ends with parent (unset: tasks()).
  Result<std::shared_ptr<const NetworkView>> Network(bool fresh, const ContextPtr& parent = nullptr);
  // A game's forecast; the cached one while younger than 90 s unless fresh.
  // Its work ends with parent (unset: tasks()).
  Result<std::shared_ptr<const EstimateView>> Estimate(const std::string& game, bool fresh,
                                                       const ContextPtr& parent = nullptr);

  // ---- page operations: run watch, reports ----
  std::optional<LastExitView> LastExit();
  Result<std::string> SendReport(const std::string& note);
  Result<std::string> Diagnose(const std::string& note);

  // ---- shared helpers ----
  // A failure as the page sees it, logged under label: a UIError passes
  // through; the service's error keeps its code and message; a transport
  // failure or a deadline becomes "offline"; anything else "error" with
  // label and the text.
  Error apiFail(const Error& err, std::string_view label);
  void saveState();  // mu held; a failure is only logged
  // The one way a page operation changes the state: change works on a copy
  // of st (it may refuse, and nothing happens), the copy is saved, and only
  // when the file took it does it become st. A save that failed is logged
  // and answered with the UIError "not_saved", st staying as it was.
  Result<void> changeState(const std::function<Result<void>(State&)>& change);
  Result<void> changeStateLocked(const std::function<Result<void>(State&)>& change);  // mu held
  std::string deviceName();
  bool wholeOK();
  bool signedIn();
  bool signedInLocked();  // mu held
  Result<void> reRegister();
  // The same within ctx as well (a failover's, which Close cancels).
  Result<void> reRegister(const Context& ctx);
  void forget();
  void forgetLocked();  // mu held
  void adoptDevice(const apitypes::RegisterResponse& r);  // mu held
  void noteAlive();
  void sessionEnds(const std::string& how);
  // The report with extra keys of the data object (a JSON object's text).
  Result<std::string> sendReport(const std::string& note, const std::map<std::string, std::string>& extra);
  // The answering edges of the (cached) edge list; empty when it fails.
  std::vector<apitypes::EdgeProbe> edgeProbes(const ContextPtr& parent = nullptr);
  // Sends a forecast request, registering again once on 401.
  Result<apitypes::EstimateResponse> estimate(const Context& ctx, const apitypes::EstimateRequest& req);
  // The city known for a node id, else the id. Takes mu. Every node id that
  // the edge list, the network map or a forecast names with a city goes into
  // Cache::cities.
  std::string city(const std::string& id);
  // The edges' addresses as text by edge id, from one fetch of the edge list
  // within parent and 10 s; empty when it fails. An edge whose endpoint does not
  // parse has none.
  std::map<std::string, std::string> edgeIPs(const ContextPtr& parent);
  std::string traceroute(const Context& ctx, const std::string& addr);
  std::map<std::string, std::string> systemInfo(const Context& ctx);

  Clock& clock() { return *clock_; }
  // Ends when Shutdown begins: the parent of the work the page starts.
  const ContextPtr& tasks() const { return tasks_; }
  System& sys() { return *sys_; }
  // True once Shutdown has begun.
  bool closing() const { return shut_; }
  // When the window's close should be over; none before Shutdown.
  std::optional<std::chrono::steady_clock::time_point> closeBy() const {
    if (!shut_ || closeBy_ == std::chrono::steady_clock::time_point{}) return std::nullopt;
    return closeBy_;
  }
  static constexpr Duration kCloseBudget = std::chrono::seconds(5);
  // Runs fn on a thread of the App's own, joined by Shutdown and the
  // destructor; fn should end soon once tasks() is done. Errc::Exhausted
  // when the system gives no thread (fn then never runs).
  Result<void> spawn(std::function<void()> fn);

  // ---- fields ----
  Options opts;
  std::shared_ptr<LogSink> sink;
  Logger log;
  std::shared_ptr<apiclient::Client> api;
  std::unique_ptr<RunWatch> run;
  // The service's catalogue, the rules cache and the games view; its own
  // lock, never called with mu held.
  std::shared_ptr<GameCatalog> catalog;
  // The page's "/icons/" pictures.
  std::shared_ptr<IconHandler> icons;
  std::function<void()> quit;
  std::function<void(const std::string& url)> browse;
  std::function<Result<std::string>(const std::string& title, const std::string& start)> pickDir;

  std::mutex mu;
  State st;
  device::Identity id;
  Cache cache;
  std::shared_ptr<LiveSession> live;
  RawJSON last;
  std::string ended;
  std::shared_ptr<LearnJob> learning;

  std::shared_ptr<MainState> main;
  std::mutex mainMu;
  std::timed_mutex mainOp;
  std::set<std::string> estimating;
  std::shared_ptr<FoundPrograms> found;
  WallTime foundAt{};
  std::vector<std::string> moved;
  std::atomic<std::int32_t> ending{0};
  // The live slot: a start's reservation and the match reports in flight
  // (under mu; created on first use).
  std::shared_ptr<LiveSlot> liveSlot;

 private:
  explicit App(Options o) : opts(std::move(o)) {}
  void startTasks();
  void joinThreads();
  // Puts right what the last run left (updates slowed, games' settings files,
  // the packets' priority); not when another copy runs.
  void repairLastRun();

  Clock* clock_ = nullptr;
  std::shared_ptr<System> sys_;
  bool otherCopy_ = false;  // another copy of the program runs
  // The program's own tasks: ended and joined by Shutdown.
  ContextPtr tasks_;
  CancelFunc stopTasks_;
  std::vector<std::thread> threads_;
  std::mutex threadsMu_;  // guards threads_ once the App runs
  std::atomic<bool> shut_{false};
  std::chrono::steady_clock::time_point closeBy_{};  // set by Shutdown before anything waits
};

// The service's web site; documents are its address, the name and "/".
inline constexpr const char* kWebSite = "https://velmo.example/";
// The service's API endpoint when the command line names none.
inline constexpr const char* kDefaultAPI = "https://api.velmo.example";

}  // namespace velmo::desktop
