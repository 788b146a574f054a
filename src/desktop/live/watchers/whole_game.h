// Whole-game following: when the game goes through the tunnel whole, its main
// server is found from the per-flow packet counts every 20 s, the live ping
// follows it, the game is sent straight when that server stops answering
// through the tunnel, the apps it talks through are taken along, and servers
// the rules do not cover are reported. Also rule growth: newer rules of the
// game bring the session's app targets in line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apitypes/connect.h"
#include "apitypes/learn.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "desktop/live/route_state.h"
#include "desktop/live/learn_state.h"
#include "rules/game.h"
#include "session/session.h"

namespace velmo::desktop {

inline constexpr std::uint64_t kMainFlowPackets = 100;  // sent in one tick
inline constexpr std::size_t kMaxAppTargets = 16;
inline constexpr Duration kTakeAlongLimit = std::chrono::seconds(30);

// Packets sent to and received from one destination, over the game's flows.
struct FlowCount {
  std::uint64_t Sent = 0, Got = 0;
  friend bool operator==(const FlowCount&, const FlowCount&) = default;
};
using FlowMap = std::map<AddrPort, FlowCount>;

// The whole-game fields of a live session, guarded by the session's mutex.
struct WholeState {
  std::optional<FlowMap> udpSeen;  // the previous tick's snapshot; none before the first
  std::set<AddrPort> silent;
  int deaf = 0;
};

// What one tick found.
struct WholeTick {
  std::optional<AddrPort> main;  // the game's main server
  std::optional<AddrPort> ping;  // the live ping's new target (port 0: ICMP)
  std::vector<std::pair<AddrPort, FlowCount>> newlySilent;  // with the snapshot's counts
  std::vector<std::string> apps;
  std::vector<apitypes::LearnedTarget> targets;  // kept by the report rule
  bool goStraight = false;
};

// One tick over the snapshot, with the session's mutex held: silence, apps,
// the main server and its ping target, deafness and the report rule.
WholeTick wholeTickLocked(WholeState& w, struct LearnState& l, const rules::Game& g, const FlowMap& snapshot, MonoTime now);

// The next app targets after newer rules; none when no target of the game is left.
std::optional<std::vector<apitypes::AppTarget>> nextApps(const rules::Game& g,
                                                         const std::vector<apitypes::AppTarget>& current, bool autoRegion);

// The program list without the game's process names (case folded).
std::vector<std::string> withoutGame(const std::vector<std::string>& programs, const std::vector<std::string>& procs);

// The new server routes of the game after rule growth: title and note each.
struct GrewEvent {
  std::string region, exit, text, note;
};
// names[i] is the display name of the new reply's route i; city gives a
// node's city.
std::vector<GrewEvent> grewEvents(const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after,
                                  const std::vector<std::string>& names, std::string_view game,
                                  const std::function<std::string(const std::string&)>& city);

// What rule growth needs. *Locked functions are called with the session's
// mutex held, the others without it.
struct GrowHost {
  std::mutex* mu = nullptr;
  std::string game;
  std::function<bool()> autoLocked;  // the region is chosen automatically
  std::function<rules::Game()> rulesLocked;
  std::function<void(rules::Game)> setRulesLocked;
  // The service's rules newer than version; none when current (HTTP 304).
  std::function<Result<std::optional<rules::Game>>(const Context&, const std::string& id, std::int64_t version)> fetch;
  // Stores the rules in the App's cache and drops the game's forecast and
  // the game list; takes App.mu.
  std::function<void(const rules::Game&)> cache;
  std::function<std::vector<apitypes::AppTarget>()> apps;
};

// Newer rules of the session's game: they become the session's, and the app
// targets to route next are returned with grew set. No newer rules: none.
std::optional<std::vector<apitypes::AppTarget>> grownApps(const GrowHost& h, const ContextPtr& ctx, bool& grew);

// What following needs of its live session. *Locked functions are called
// with mu held, the others without it.
struct WholeHost {
  std::mutex* mu = nullptr;
  WholeState* whole = nullptr;
  struct LearnState* learn = nullptr;
  Clock* clock = nullptr;
  Logger log;
  std::string game;
  std::function<std::vector<std::string>()> procsLocked;
  std::function<rules::Game()> rulesLocked;
  std::function<std::vector<std::string>()> programsLocked;
  std::function<void(std::vector<std::string>)> setProgramsLocked;
  std::function<std::string()> exitLocked;      // the start view's exit id
  std::function<std::string()> exitCityLocked;  // and its city
  std::function<AddrPort()> pingTargetLocked;
  std::function<void(AddrPort)> setPingTargetLocked;
  std::function<void(const std::string& app, const std::string& name)> nameLocked;
  std::function<bool(const std::string&)> running;
  std::function<std::set<std::uint32_t>(const std::vector<std::string>&)> pids;  // with descendants
  std::function<FlowMap(const std::function<bool(std::uint32_t)>&)> pickedUDP;
  std::function<Result<void>(const std::vector<IPAddr>&)> follow;
  std::function<bool(const std::vector<std::string>&)> pick;
  std::function<std::vector<apitypes::AppTarget>()> apps;
  std::function<session::RefreshResult(const Context&, const std::vector<apitypes::AppTarget>& keep,
                                       const std::optional<std::vector<apitypes::AppTarget>>& apps)>
      refreshApps;
  std::function<Result<rules::Game>(const ContextPtr&, const std::string& id)> gameRules;
  std::function<void(const apitypes::ConnectResponse&, const apitypes::ConnectResponse&)> applyRoutes;
  // Live learning's hold of the servers in use and its report of servers the
  // rules lack; unset: neither.
  std::function<void(MonoTime now)> holdServers;
  std::function<void(const ContextPtr&, const std::string& process, const std::vector<apitypes::LearnedTarget>&)>
      reportServers;
  std::function<void(const std::string& kind, const std::string& text, const std::string& note)> event;
  std::function<void(const std::string& reason)> endLive;  // returns at once
};

class WholeFollow {
 public:
  explicit WholeFollow(WholeHost h) : h_(std::move(h)) {}
  void listenWhole(const ContextPtr& ctx);
  void goStraight(const AddrPort& server);
  void takeAlong(const ContextPtr& ctx, const std::vector<std::string>& appIds);

 private:
  WholeHost h_;
};

}  // namespace velmo::desktop
