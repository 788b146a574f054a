// The live session: the running acceleration of one game (or of the main
// screen's programs) as the user sees it, kept in a LiveRecord. `startLive`
// decides its rules and regions, connects through the connection session and
// starts its tasks (`startPlay` is the Play screen's way in); `Live` hands the
// page what is new each second; `stopLive`/`endLive` end it (`stopPlay` is
// the Play screen's way out), `LiveRecord::tearDown` takes it down, and its
// summary is kept.
//
// Locks. The session's own mutex `mu` guards its view, samples, events and
// everything its tasks change; it is never held together with App::mu
// except where App::mu is taken first (copyView under App::mu). A start
// holds the App's live slot (LiveSlot, under App::mu) from before it
// connects until it has published its session or failed, so two starts can
// never both connect.
//
// Each watcher of a running session (live/watchers: home_net, line_watch,
// adaptive, transit_lock, live_learning, whole_game) is an I/O-free core over
// a small host struct of callbacks (HomeHost, LineHost, RouteHost, LockHost,
// LearnHost, WholeHost, GrowHost): the session's mutex, the plain state the
// watcher owns and the session keeps (HomeState, LineState, WholeState; the
// state two watchers share lives with the session: RouteState in
// route_state.h, LearnState in learn_state.h), and what it reads of the
// session or the connection session. A watcher never uses another: what one
// needs of another reaches it through its host. Match reports
// and the ends the service decides run on the live slot's threads, joined
// before the App goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "desktop/live/watchers/adaptive.h"
#include "desktop/core/app.h"
#include "desktop/live/watchers/home_net.h"
#include "desktop/live/events.h"
#include "desktop/live/watchers/monitor.h"
#include "desktop/live/ping.h"
#include "desktop/live/routes.h"
#include "desktop/live/views.h"
#include "rules/game.h"
#include "session/session.h"
#include "split/device.h"
#include "transport/wireguard.h"

namespace velmo::desktop {

// What a start is given. The Play screen fills game, region and apps; the
// main screen every field but apps, with region "auto".
struct StartOptions {
  std::string game;    // a catalogue id, or "programs"
  std::string region;  // a region id; "" or "auto": the automatic choice
  std::vector<std::string> apps;
  std::vector<std::string> programs;  // process names routed whole
  bool programsFirst = false;         // the programs' target leads the request
  std::string city;                   // exit city of the programs (and of the request when they lead)
  std::string gameCity;               // exit city of the game's regions
  std::vector<apitypes::AppTarget> extra;
  std::map<std::string, std::string> names;  // display names by target id
};

struct StartView {
  std::string Game;
  std::string Region;
  std::string RegionName;
  std::string Edge;
  std::string EdgeCity;
  std::string Exit;
  std::string ExitCity;
  std::string Backup;  // omitted when empty
  std::string Relay;   // omitted when empty
  std::string Protocol;
  std::vector<AppRouteView> Apps;
  std::optional<double> Direct;
  double Via = 0;
  std::vector<double> Links;
  std::int64_t StartedAt = 0;  // Unix ms
  bool Auto = false;
  bool Locked = false;
  bool Adaptive = false;
  std::int64_t Servers = 0;
  friend bool operator==(const StartView&, const StartView&) = default;
};

struct LiveServer {
  std::string Region;
  std::string Name;
  std::string Exit;
  std::string ExitCity;
  friend bool operator==(const LiveServer&, const LiveServer&) = default;
};

struct LiveView {
  bool Running = false;
  std::string State;  // "boost"; "failing" before the tunnel's first answer and from "degraded" to its next; empty without a session
  std::vector<LiveSample> Samples;
  std::vector<LiveEvent> Events;
  std::string Edge;
  std::string EdgeCity;
  std::string Exit;
  std::string ExitCity;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::int64_t Failovers = 0;
  bool Adaptive = false;
  std::optional<LiveServer> Server;
  std::vector<AppRouteView> Apps;
  std::string Ended;  // without a session: the service's end reason, once
  std::optional<AntilossView> Antiloss;
  RawJSON Home;  // the home network's view; empty: none
  RawJSON Line;  // other traffic on the line; empty: none
};

struct SummaryView {
  std::string Game;
  std::string GameName;
  std::string RegionName;
  std::string Route;
  std::int64_t DurationMs = 0;
  double AvgO = 0, AvgD = 0;
  double JitO = 0, JitD = 0;
  double LossO = 0, LossD = 0;
  std::int64_t Samples = 0;
  std::int64_t Failovers = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::uint64_t Saved = 0;
  std::optional<RelayView> Relay;
  double MedO = 0, MedD = 0;
  double P95O = 0, P95D = 0;
  RawJSON Home;  // empty: none
  std::optional<apitypes::BackgroundReport> Background;
};

// What the live session uses of the connection session; a fake in tests.
class ConnSession {
 public:
  virtual ~ConnSession() = default;
  virtual apitypes::RouteInfo Route() const = 0;
  virtual apitypes::ConnectResponse Response() const = 0;
  virtual Result<transport::Stats> Stats() const = 0;
  virtual Result<void> Close(const Context& ctx) = 0;
  virtual bool Split() const = 0;
  virtual Result<void> Follow(const std::vector<IPAddr>& addresses) = 0;
  // The split device's counters and the picked programs' UDP destinations;
  // none outside split mode.
  virtual std::optional<split::Stats> SplitStats() const { return std::nullopt; }
  virtual std::map<AddrPort, split::UDPCount> PickedUDP() const { return {}; }
  // The app targets the session carries now; the session's own reply's
  // when not told otherwise.
  virtual std::vector<apitypes::AppTarget> Apps() const { return {}; }
  // Sends the new target lists to the service (see session::RefreshApps).
  virtual session::RefreshResult RefreshApps(const Context&, const std::vector<apitypes::AppTarget>&,
                                             const std::optional<std::vector<apitypes::AppTarget>>&) {
    return session::RefreshResult{Response(), Fail(Errc::Unsupported, "refresh apps: not supported")};
  }
  // Replaces the programs routed whole; false outside split mode.
  virtual bool Pick(const std::vector<std::string>&) { return false; }
  // Packets sent to each destination so far; empty when not counted.
  virtual std::map<IPAddr, std::uint64_t> Packets() const { return {}; }
  // The picked programs' UDP destinations whose owner process passes filter.
  virtual std::map<AddrPort, split::UDPCount> PickedUDPOf(const std::function<bool(std::uint32_t)>&) const {
    return {};
  }
  // Keeps these addresses out of the tunnel; true when the routes changed.
  virtual Result<bool> SetHold(const std::vector<IPAddr>&) { return false; }
  // Whether the address is routed into the tunnel.
  virtual bool Tunneled(const IPAddr&) const { return false; }
  // Marks the tunnel's own packets for the game queue (see
  // session::Session::SetGamePriority); Errc::Unsupported when not here.
  virtual Result<void> SetGamePriority(bool) { return Fail(Errc::Unsupported, "game priority: not supported"); }
};

// The connection session of this system behind ConnSession.
std::unique_ptr<ConnSession> wrapSession(std::unique_ptr<session::Session> s);

// The session's home link as the monitor needs it.
struct HomeLink {
  IPAddr gateway;  // invalid: none
  std::string link;
  bool router = false;
  std::uint64_t adapter = 0;  // the system's id of the adapter; 0: none
};

class LiveRecord;
struct MatchInput;    // desktop/live/match.h
class WiFiSession;  // desktop/live/wifi_session.h
struct liveLearning;  // desktop/live/plugs.cpp
struct liveLine;      // desktop/live/plugs.cpp

// Where the live session meets what surrounds it. Every member may be unset:
// then this system's own part is used, or nothing is done.
struct LiveEnv {
  // Brings the connection session up; unset: session::Start.
  std::function<Result<std::unique_ptr<ConnSession>>(const Context&, session::Options)> connect;
  // The live pingers; unset: newLivePinger / newPinger on the App's clock.
  std::function<Result<std::unique_ptr<LivePinger>>(AddrPort target, IPAddr src)> livePinger;
  std::function<Result<std::unique_ptr<LivePinger>>(IPAddr target, IPAddr src)> homePinger;
  // The local address on the way to the edge; unset: physicalSource.
  std::function<IPAddr(const AddrPort& edge)> physicalSource;
  // Raises the process priority for the match; gives the undo. Unset: this
  // process's priority.
  std::function<Result<std::function<void()>>()> raisePriority;

  // The main screen (unset: it is off).
  std::function<bool(App&)> mainOn;
  std::function<std::vector<std::string>(App&)> mainApps;
  // App::mainOp held; true when it stopped the live session (one stop).
  std::function<bool(App&)> mainYieldInOp;
  // Takes App::mainOp ahead of the main screen, cancelling its start under
  // way; held until the handle goes. Fails ("busy") when it does not come
  // within a second.
  std::function<Result<std::shared_ptr<void>>(App&)> mainTakeOver;
  std::function<void(App&)> mainOff;
  std::function<void(App&, LiveRecord&, const std::string& reason)> mainSessionEnded;

  // The session's later watchers.
  std::function<HomeLink(const IPAddr& src)> detectHome;
  std::function<std::function<std::vector<IPAddr>()>(LiveRecord&)> preListen;
  std::function<void(LiveRecord&, const apitypes::ConnectResponse&)> heldMatch;
  std::function<void(LiveRecord&, bool priorityAllowed)> startWiFi;
  std::function<void(LiveRecord&, const Context&)> stopWiFi;
  // The monitor's home check every 10 s, without mu held.
  std::function<void(LiveRecord&, std::int64_t nowMs)> checkHome;
  // With the session's mu held: the home network's view (JSON), or empty.
  std::function<RawJSON(LiveRecord&)> homeViewLocked;
  // With the session's mu held: the other traffic on the line (JSON), or empty.
  std::function<RawJSON(LiveRecord&)> lineViewLocked;
  // Tasks that run beside the monitor until the session's context ends
  // (route tracking, adaptive routing, the line watch).
  std::vector<std::function<void(LiveRecord&, const ContextPtr&)>> tasks;
  // With the session's mu held at the stop: each fills its part of the
  // match report (the Wi-Fi link, the other traffic on the line).
  std::vector<std::function<void(LiveRecord&, MatchInput&)>> matchParts;
  // How long a stop waits for a start it cancelled to let the slot go (the
  // window's close at most 5 s). A start that lets go later finds itself
  // cancelled before it publishes its session, and closes it.
  Duration startWait = std::chrono::seconds(10);
};

// The App's live slot: the reservation of a start in progress and the
// match reports being sent. Lives in App::liveSlot, guarded by App::mu.
struct LiveSlot {
  bool starting = false;  // a start holds the slot
  std::uint64_t stops = 0;  // one for each stopLive; a start that sees it change ends
  CancelFunc cancelStart;  // cancels that start's connect
  // Starts and stops under way on their callers' threads (LiveCall): the
  // App's end waits until there is none.
  int calls = 0;
  // Sessions whose tunnel is up and not yet closed (LiveRecord::noteOpen):
  // while one is and none is live, a stop or an end is still tearing it
  // down, its adapter still there, and a start waits for it.
  int open = 0;
  std::condition_variable_any freed;
  // Runs fn on a thread of the slot (App::mu held); threads that ended are
  // joined on the way, the rest when the App goes.
  void spawn(std::function<void()> fn);
  // The slot's threads, handed to the App's end to join (App::mu held).
  std::vector<std::thread> takeThreads();
  ~LiveSlot();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Task> tasks_;
};

class LiveRecord final : public LiveSession, public MonitorSession, public std::enable_shared_from_this<LiveRecord> {
 public:
  LiveRecord(App& a, std::string game, rules::Game g, std::map<std::string, std::string> names,
              std::vector<std::string> procs, std::vector<std::string> programs);
  ~LiveRecord() override;

  // ---- LiveSession ----
  std::string Game() const override { return game; }
  RawJSON StartViewJSON() const override;
  Stopped Stop(Duration disconnect) override;

  // A copy of the view, taken under mu.
  desktop::StartView copyView() const;
  // Appends an event; never called with mu held.
  void event(const std::string& kind, const std::string& text, const std::string& note);
  // The connection session's event callback.
  void onEvent(const session::Event& e);
  // Tears the session down within ctx's one budget: cancels the tasks and
  // waits for the monitor (half the budget at most), closes the connection
  // session with what is left, and gives the Wi-Fi restore the rest (never
  // less than kRestoreFloor); returns the summary and keeps the match
  // report in `match`.
  SummaryView tearDown(const Context& ctx);
  void slowUpdates();
  void restoreUpdates();
  // The minute lines: the pings of the last minute, and the split device's
  // counters (only in split mode). Called by the adaptive loop.
  void logLive();
  void logSplit();

  // ---- MonitorSession ----
  AddrPort target() override;
  void setTarget(AddrPort t) override;
  bool homeSilent() override;
  void record(const LiveSample& s, std::uint64_t seq, const LiveHistory::Late& late, bool homeAnswered) override;
  std::optional<AddrPort> standIn(const IPAddr& target) override;
  bool whole() override;
  Result<void> follow(const IPAddr& addr) override;
  void checkHome(std::int64_t nowMs) override;

  // The session's rules now (newer ones once they came); mu held.
  const rules::Game& rulesLocked() const { return grown ? *grown : g; }

  // The session's tunnel came up / has closed: counted in the live slot's
  // open (each once; App::mu taken).
  void noteOpen();
  void noteClosed();

  // Starts the monitor and the env's tasks on ctx, on threads of the App's
  // live slot; tearDown waits for the monitor, the others end on the
  // cancelled context and the App joins them before it goes.
  void runTasks(const ContextPtr& ctx, CancelFunc cancel);

  // ---- fields ----
  App& a;
  std::shared_ptr<ConnSession> sess;
  const std::string game;
  const rules::Game g;  // the rules at the start
  std::optional<rules::Game> grown;  // newer rules that came during the session; under mu
  std::vector<serverRoute> servers;
  std::map<std::string, std::string> names;  // under mu once the session runs
  const std::vector<std::string> procs;
  MonoTime started{};
  WallTime startedWall{};

  mutable std::mutex mu;
  desktop::StartView view;
  LiveHistory history;  // pending and all
  std::vector<LiveEvent> events;  // at most kMaxEvents, through pushEventLocked
  void pushEventLocked(LiveEvent ev);  // mu held
  // From "degraded" until the next answer through the tunnel ("recovered").
  bool failing = false;
  std::int64_t failovers = 0;
  RouteState routes;  // the active region and the routes seen (adaptive routing)
  std::shared_ptr<AdaptiveRouting> adaptive;  // made by its first task
  AddrPort targetAddr;  // the ping target; port 0: ICMP
  std::size_t activeFrom = 0;  // the first sample of all() pinging the active region's target
  IPAddr src;
  HomeLink home;
  HomeState homeState;  // the home link's checks: answered seconds, silence, spikes
  std::shared_ptr<WiFiSession> wifi;  // the Wi-Fi part; set by the start, kept to the end
  std::shared_ptr<liveLearning> learning;  // live learning; set before the connect
  std::shared_ptr<liveLine> line;          // the line watch; set by its task once it reads the adapter
  std::vector<std::string> slowed;
  std::optional<apitypes::MatchReport> match;
  std::function<void()> unprioritize;
  std::vector<std::string> programs;
  std::string hintCity;
  bool stopped = false;

 private:
  CancelFunc cancel_;
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int running_ = 0;  // tasks not ended yet
  bool monitorRunning_ = false;
  bool open_ = false;  // counted in the live slot's open; under App::mu
};

// ---- the App's live operations ----

// The Play screen's start: takes the main screen's part when it is on.
Result<desktop::StartView> startPlay(App& app, const std::string& game, const std::string& region,
                                 const std::vector<std::string>& apps);
// The shared start (Play screen and main screen). While a session runs,
// gives its view and starts nothing; while another start connects, waits for
// it first. A start that a stop or the App's end cancels fails with
// "not_running", at whatever step. It connects (LiveEnv::connect) within one attempt's time, with
// one re-registration after a 401 and one retry within kRetryBudget targets
// after "too_many_apps" (startFail maps the rest), builds the StartView,
// posts the first events, slows the background downloads, raises the
// priority, finds the source and the home link, starts its tasks (the
// monitor and LiveEnv::tasks) and only then publishes itself in App::live.
Result<desktop::StartView> startLive(App& app, StartOptions o);
// startLive that also gives the session it published; none when it found a
// session running and gave that one's view.
struct LiveStarted {
  desktop::StartView view;
  std::shared_ptr<LiveRecord> session;
};
// Within parent when given (a child of the App's tasks; the caller wakes the
// live slot's waiters when it ends), else the App's tasks.
Result<LiveStarted> startLiveRecord(App& app, StartOptions o, const ContextPtr& parent = nullptr);
// The page's poll: what is new since the last call.
LiveView Live(App& app);
// The Play screen's stop: the main screen off, then stopLive.
Result<SummaryView> stopPlay(App& app);
// Stops the live session (a start still connecting is cancelled first);
// without one gives the last summary or "not_running".
Result<SummaryView> stopLive(App& app);
// The service ended session s with a reason: tears it down when it is still
// the live one. App::ending is raised before the session leaves App::live,
// so a watcher never sees neither a session nor an end in progress.
void endLive(App& app, const std::shared_ptr<LiveRecord>& s, const std::string& reason);
// Maps a failed connection start to the page's error.
Error startFail(App& app, const Error& e);
// Sends a kept match report on a task of the App's.
void sendMatch(App& app, const std::optional<apitypes::MatchReport>& m);

}  // namespace velmo::desktop

namespace velmo {
template <>
std::string ToJSON<desktop::StartView>(const desktop::StartView& v);
template <>
std::string ToJSON<desktop::LiveView>(const desktop::LiveView& v);
template <>
std::string ToJSON<desktop::SummaryView>(const desktop::SummaryView& v);
template <>
Result<desktop::SummaryView> FromJSON<desktop::SummaryView>(std::string_view text);
}  // namespace velmo
