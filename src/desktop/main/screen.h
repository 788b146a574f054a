// The main screen: a saved list of programs that one live session carries
// together. This header holds the resolved entries and the session plan (pure),
// the main screen's state with its controller and watcher, and the seam
// through which the controller reaches the live session.
//
// Locks (see app.h): mainOp is held for a whole operation (power switch, the
// apply of an edit, one watcher check); inside it App.mu, App.mainMu and a
// session's own lock are each taken briefly and never two at once. Functions
// whose names end in InOp expect mainOp held by their caller. No page call
// waits long for mainOp: the Play screen's start and the power-off cancel the
// operation under way (mainTakeOver) and wait at most kTakeOverWait, and an
// edit is applied at once when mainOp is free, else when it is let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apitypes/catalog.h"
#include "apitypes/connect.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/core/app.h"
#include "desktop/games/games.h"
#include "desktop/live/stats.h"
#include "desktop/core/state.h"
#include "learn/programs.h"

namespace velmo::desktop {

// ---- entries and the session plan (pure) ----

// The catalogue apps that work from Russia only through an exit abroad.
bool farApp(std::string_view id);

// A free program's executable name: a Latin letter or digit, then letters,
// digits, blanks, dots, underscores, brackets, plus signs or hyphens. On
// Windows at most 80 more of them and ".exe" in lower case; elsewhere the
// file of a running process has no ending of its kind, so any ending goes,
// within the same 85 characters.
bool exeOK(std::string_view exe, bool windows);
// The same for the system of this build.
bool exeOK(std::string_view exe);

// "ams" -> "Амстердам", "msk" -> "Москва", anything else -> "".
std::string cityOfRoute(std::string_view route);

// "proc-" and the executable name in lower case.
std::string procID(std::string_view exe);

// A saved entry resolved against the known programs and the catalogue.
struct MainItem {
  MainEntry entry;
  std::string Kind;  // "proc", "chat", "web", "launcher", or "game"
  std::string Name, Short, Hue, Icon, What;
  std::vector<std::string> Exes;
  std::string Game;    // catalogue id (catalogue entries only)
  bool Ruled = false;  // a catalogue app with rules
  bool Whole = false;  // every flow of its processes goes through the tunnel
  bool Far = false;    // may only exit abroad
  bool Inert() const { return !Ruled && !Whole; }
};

// The item of an entry, or nullopt when it does not resolve (an unknown id, no
// catalogue at hand, or a saved executable name that is not acceptable).
std::optional<MainItem> resolve(const MainEntry& e, const std::vector<apitypes::GameSummary>& catalog, const Picks& picks);

inline constexpr std::size_t kMaxExtra = 16;

// What the main screen's one session carries.
struct MainPlan {
  std::string game;  // "programs", a chat app's id, or empty: nothing to carry
  std::vector<std::string> programs;
  bool programsFirst = false;
  std::string city;
  std::string gameCity;
  std::vector<apitypes::AppTarget> extra;  // at most kMaxExtra
  std::map<std::string, std::string> names;
  bool empty() const { return game.empty(); }
  bool split() const { return !programs.empty(); }
  friend bool operator==(const MainPlan&, const MainPlan&) = default;
};

MainPlan buildPlan(const std::vector<MainItem>& items);
std::string extraKey(const apitypes::AppTarget& t);
bool samePlan(const MainPlan& a, const MainPlan& b);
bool sameExtras(const MainPlan& a, const MainPlan& b);

// The two target lists of an in-place refresh: every current target of the
// session's own (the plan's game, "programs" or the rules' id) goes into both;
// then the plan's extra targets go into the full list, and into the kept one
// when a current target has the same game, region and exit city. The full
// list never exceeds kMaxExtra, the connect budget: extra targets beyond it are
// left out of both lists.
struct RefreshLists {
  std::vector<apitypes::AppTarget> kept;
  std::vector<apitypes::AppTarget> full;
};
RefreshLists refreshLists(const std::vector<apitypes::AppTarget>& current, const MainPlan& plan,
                          std::string_view rulesID);

// ---- the way to the live session ----

// What the main screen passes to the live-session start; the region is always
// automatic and no catalogue apps are taken along.
struct MainStart {
  std::string game;
  std::string region = "auto";
  std::vector<std::string> programs;
  bool programsFirst = false;
  std::string city;
  std::string gameCity;
  std::vector<apitypes::AppTarget> extra;
  std::map<std::string, std::string> names;
};
MainStart startOf(const MainPlan& p);

// One sample history with what the last-session card reads of a stopped
// session.
struct HomeFigures {
  bool spiky = false;
  double medianMs = 0;
};
struct SessionFacts {
  std::vector<LiveSample> all;
  std::optional<HomeFigures> home;
  WallTime started{};
  std::string game;
  std::string rulesName;
};

// The calls the main screen makes into live acceleration and the computer.
// Unset live-session members count as "not there": start fails, the others do
// nothing (or answer empty).
struct MainParts {
  // Starts a live session and publishes it as App.live; the session started.
  // The context ends when the main screen is shut down.
  std::function<Result<std::shared_ptr<LiveSession>>(App&, const ContextPtr&, const MainStart&)> start;
  // Takes the live session out of App.live and stops it, when one runs.
  std::function<void(App&)> stopLive;
  // Ends a session as the service decided (called on a task of its own).
  std::function<void(App&, std::shared_ptr<LiveSession>, const std::string& code)> endLive;
  // Replaces the session's programs routed whole.
  std::function<void(LiveSession&, const std::vector<std::string>&)> setPrograms;
  // The connection session's app targets now, and the id of its rules.
  std::function<std::vector<apitypes::AppTarget>(LiveSession&)> apps;
  std::function<std::string(LiveSession&)> rulesID;
  // Copies display names into the session's names.
  std::function<void(LiveSession&, const std::map<std::string, std::string>&)> addNames;
  // Sends the new target lists to the service and hands the replies to the
  // session's adaptive routing.
  std::function<Result<void>(LiveSession&, const Context&, const std::vector<apitypes::AppTarget>& kept,
                             const std::vector<apitypes::AppTarget>& full)>
      refreshApps;
  // The connection session runs in split mode.
  std::function<bool(LiveSession&)> split;
  // What the last-session card reads of a stopped session.
  std::function<std::optional<SessionFacts>(LiveSession&)> facts;
  // Marks the routes of the session's programs as in use now: they carry no
  // prefixes by which adaptive routing could count the programs' packets.
  std::function<void(LiveSession&)> programsInUse;

  // The add window's surroundings; unset: this computer's.
  // The running programs that use the network.
  std::function<std::vector<learn::Candidate>()> candidates;
  // An environment variable's value ("" when unset), and whether a path is a
  // folder.
  std::function<std::string(const std::string&)> env;
  std::function<bool(const std::string&)> isDir;
  // The file name of this program's own executable.
  std::function<std::string()> ownExe;
};

// ---- the main screen's state ----

struct MainFound {
  std::string ID, Name, Short, Hue, Icon;
  friend bool operator==(const MainFound&, const MainFound&) = default;
};
struct FoundPrograms {
  std::vector<MainFound> list;
};

struct MainState {
  bool on = false;
  WallTime started{};  // when the main screen was last turned on and came up
  // The plan the running session was started or last changed with, as
  // buildPlan made it: an apply compares the new plan with it as built. The
  // session may carry fewer extra targets (the connect's and the refresh's
  // budgets leave out the last), and the same plan always leaves out the same.
  MainPlan plan;
  std::shared_ptr<LiveSession> sess;
  CancelFunc cancel;  // the watcher's
  bool hasCancel = false;
  std::string busy;  // "starting", "stopping", "changing" or empty
  std::optional<Error> failed;  // the watcher's last failed start (a UIError)
  std::string ended;
  std::int64_t restarts = 0;
  std::optional<MonoTime> lastTry;

  // Raised by every power-off: a start that finds it changed when it returns
  // closes what it started.
  std::uint64_t gen = 0;
  bool shut = false;  // shut down: nothing starts any more
  // A start of the main screen runs; a session the service ended meanwhile,
  // before the start could record it, and the reason.
  bool inStart = false;
  const LiveSession* endedInStart = nullptr;
  std::string endedInStartWhy;
  // The session of the last start, taken out of the live slot before the
  // start could record it; only compared, never used.
  const LiveSession* lostAtStart = nullptr;
  std::shared_ptr<const MainParts> live;
  ContextPtr ops;  // the parent of the starts; ends at shutdown
  CancelFunc endOps;
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks;  // watchers and background fetches
  bool fetching = false;           // a catalogue fetch runs in the background
  Duration catalogWait{};          // the back-off after failed catalogue fetches; zero after a success
  MonoTime catalogRetry{};         // no fetch before this
  // The first catalogue came in the background: the watcher's next tick
  // applies the entries that were left out without it.
  bool catalogArrived = false;
  // The operation that holds App.mainOp: its context (a child of ops), which
  // its start and its refresh run in, and that context's cancel; none
  // between operations.
  ContextPtr opCtx;
  CancelFunc opCancel;
  // Takeovers waiting for App.mainOp: meanwhile neither a watcher check nor a
  // pending edit starts anything.
  int preempt = 0;
  // An edit that found App.mainOp held waits to be applied.
  bool pending = false;
  // Power-offs under way: a power-on meanwhile is decided under App.mainOp
  // once they are over, never by the "on" they have not cleared yet.
  int offs = 0;
};

// Holds App.mainOp for one operation and gives the operation its context
// (MainState.opCtx). When it lets go, an edit left pending meanwhile is
// applied on a task of the main screen's own.
class MainOp {
 public:
  explicit MainOp(App& a);          // waits for the lock
  MainOp(App& a, Duration within);  // waits at most within; zero: only tries
  ~MainOp();
  MainOp(const MainOp&) = delete;
  MainOp& operator=(const MainOp&) = delete;
  bool held() const { return lk_.owns_lock(); }

 private:
  void begin();
  App& a_;
  std::unique_lock<std::timed_mutex> lk_;
};

// How long a takeover waits for the operation it cancelled to let go.
inline constexpr Duration kTakeOverWait = std::chrono::seconds(1);

// Takes App.mainOp ahead of the main screen's own operations: cancels the
// operation under way (a start connecting, a refresh), keeps a watcher check
// or a pending edit from starting meanwhile, and waits at most kTakeOverWait;
// "busy" when the lock is not had by then (another start that does not take
// the cancel holds it).
Result<std::unique_ptr<MainOp>> mainTakeOver(App& a);

// Takes the pending edit for the operation that holds App.mainOp: true when
// one was pending and the main screen is on, and no takeover waits (the edit
// then stays pending for the takeover's letting go).
bool mainTakePendingInOp(App& a);

// Runs fn on a task of the main screen's own, joined at shutdown; finished
// tasks are joined here. Call with App.mainMu held; fn must not be holding
// App.mainMu when it returns.
void mainSpawn(MainState& m, std::function<void()> fn);

// The main screen's state, made on first use with the way to the live
// session that the App's hooks give (Hooks::mainParts); call with App.mainMu
// held.
MainState& mainOf(App& a);

// ---- resolving the saved list ----

Picks pickedProcs(App& a);
// The resolved items without games; moves the games off the list. With the
// catalogue as it is kept, fresh or not, so that the main screen's view and
// operations never wait on the service: a stale one, or none when none was
// ever had (the catalogue's entries then left out), is fetched in the
// background for the next view or watcher tick.
std::vector<MainItem> mainItems(App& a);
// Fetches the catalogue in the background unless a fetch runs already or the
// last one failed less than its back-off ago (kCatalogRetry, doubled by each
// failure in a row up to kCatalogRetryMax).
void refreshCatalog(App& a);
inline constexpr Duration kCatalogRetry = std::chrono::seconds(15);
inline constexpr Duration kCatalogRetryMax = std::chrono::minutes(5);
MainPlan mainPlanNow(App& a);

// ---- the controller ----

inline constexpr Duration kWatchEvery = std::chrono::seconds(3);

// A name ending in InOp is called within a main-screen operation (App::mainOp
// held); one ending in UnderMainMu with App::mainMu held.
//
// The controller (main/control.cpp) keeps MainState in App.main under
// App.mainMu. Every power-off raises MainState.gen; a start that returns to a
// changed generation, to a main screen that is off or shut down, or finds
// another session live closes the session it started. mainShutdown marks the
// state shut, turns it off, cancels MainState.ops, waits for the operation
// under way by taking mainOp, then joins the main screen's tasks. While
// App.ending is above zero (a session the service ended is torn down),
// neither power-on, an apply nor the watcher starts a session; the watcher
// starts it once the teardown is over. While the main screen's own session
// runs and one of its programs runs, each watcher tick marks their route seen
// (MainParts::programsInUse), so the minute's refresh keeps it.
bool mainOn(App& a);
void mainSetBusy(App& a, const std::string& word);
Result<void> mainStartInOp(App& a, const MainPlan& p);
void mainStopInOp(App& a);
Result<void> mainRestartInOp(App& a, const MainPlan& p);
Result<void> mainApplyInOp(App& a);
void mainCheckInOp(App& a);
void mainOffUnderMainMu(App& a);  // App.mainMu held
Result<void> setExtras(App& a, const std::shared_ptr<LiveSession>& s, const MainPlan& p);

// Hooks for the rest of the program.
void mainOff(App& a);
// Turns the main screen off for good and waits for its operation and tasks;
// with until, for its operation until then only: an operation still under way
// (a stop whose disconnect goes on under its own deadline) is left to end by
// itself, and a later call without until waits for it and the tasks.
void mainShutdown(App& a, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
// Turns the main screen off (its entries stay as saved), cancels its start
// under way and stops the live session, whoever started it (the sign-out).
void mainEndSessions(App& a);
std::vector<std::string> mainApps(App& a);
// App::mainOp held; true when it stopped the live session.
bool mainYieldInOp(App& a);
// The service ended s: the main screen's own session, or the one its start
// under way has just published, which that start then takes as ended.
void mainSessionEnded(App& a, const std::shared_ptr<LiveSession>& s, const std::string& reason);
void mainSessionEnded(App& a, const LiveSession& s, const std::string& reason);

// The power switch; answers with the main view's JSON.
struct MainView;
Result<MainView> MainPower(App& a, bool on);

}  // namespace velmo::desktop
