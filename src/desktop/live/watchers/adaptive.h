// Adaptive routing of a live session: which of the session's app routes the
// game's packets use, the game's busiest region made the active one, the
// routes nobody used for kStaleAfter routed again, and the page's views of the app
// routes. The core here is free of I/O; the session gives it its reply, its
// packet counts and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/connect.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "desktop/live/route_state.h"
#include "session/session.h"

namespace velmo::desktop {

// The key of the first route whose prefixes hold addr; empty when none does.
std::string routeOf(const std::vector<apitypes::AppRoute>& routes, const IPAddr& addr);

// Packets per route key since the previous counts. A count below its
// previous one (the counter began again) counts whole.
std::map<std::string, std::uint64_t> routeTotals(const std::map<IPAddr, std::uint64_t>& prev,
                                                 const std::map<IPAddr, std::uint64_t>& now,
                                                 const std::vector<apitypes::AppRoute>& routes);

inline constexpr Duration kTrackPeriod = std::chrono::seconds(2);

// One tick's packets per route over span: marks the routes seen and counts
// the game's busiest region towards becoming active. Returns the region to
// make active (setActive, without the mutex), or empty.
std::string observeLocked(RouteState& s, const std::map<std::string, std::uint64_t>& totals, Duration span,
                          MonoTime at);

// The events of a refresh: one "маршрут короче" per route kept whose exit
// changed. names[i] is the display name of the new reply's route i (its
// region_name on the page); city gives a node's city.
struct RouteChange {
  std::string game, region, exits;  // exits: "old → new"
  std::string text, note;
};
std::vector<RouteChange> routeChanges(const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after,
                                      const std::vector<std::string>& names, std::string_view game,
                                      const std::function<std::string(const std::string&)>& city);

// The name and live ping target of a server region that the reply routes.
struct RegionRef {
  std::string name;
  AddrPort target;  // port 0: ICMP; invalid address: none
};

// What adaptive routing needs of its live session. *Locked functions are
// called with mu held, the others without it.
struct RouteHost {
  std::mutex* mu = nullptr;
  RouteState* state = nullptr;
  Clock* clock = nullptr;
  Logger log;
  std::function<void(AddrPort)> setPingTargetLocked;
  // The session's server region of this id, if the reply routes it.
  std::function<std::optional<RegionRef>(const std::string& region)> serverLocked;
  // The exit id and city of the game's app route to the region, if any.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& region)> exitOfLocked;
  // Rebuilds and stores the page's views of the routes (takes mu itself);
  // gives each route's display name.
  std::function<std::vector<std::string>(const std::vector<apitypes::AppRoute>&)> rebuildViews;
  std::function<std::string()> edgeCityLocked;
  std::function<bool()> adaptiveLocked;
  // The city of the connection session's current edge; none without a session.
  std::function<std::optional<std::string>()> routeEdgeCity;
  std::function<std::string(const std::string& node)> city;  // takes App.mu
  std::function<apitypes::ConnectResponse()> response;
  std::function<std::map<IPAddr, std::uint64_t>()> packets;
  std::function<session::RefreshResult(const Context&, const std::vector<apitypes::AppTarget>& keep,
                                       const std::optional<std::vector<apitypes::AppTarget>>& apps)>
      refreshApps;
  // Newer rules: the next app targets (grew true), else none.
  std::function<std::optional<std::vector<apitypes::AppTarget>>(const ContextPtr&, bool& grew)> grownApps;
  std::function<void(const apitypes::ConnectResponse&, const apitypes::ConnectResponse&)> grew;
  std::function<void()> forgetRulesVersionLocked;  // the next check takes the rules whole
  std::function<void(const ContextPtr&, MonoTime)> stepLock;
  std::function<void(const ContextPtr&)> listen;  // live learning's tick
  std::function<void()> logMinutes;               // the split and live minute logs
  std::function<void(const std::string& kind, const std::string& text, const std::string& note)> event;
  std::function<void(const std::string& reason)> endLive;  // returns at once
};

inline constexpr Duration kAdaptPeriod = std::chrono::seconds(20);
inline constexpr Duration kRefreshLimit = std::chrono::seconds(45);

class AdaptiveRouting {
 public:
  explicit AdaptiveRouting(RouteHost h) : h_(std::move(h)) {}
  // The tracker: a tick every kTrackPeriod until ctx ends; each tick also
  // steps the transit lock.
  void track(const ContextPtr& ctx);
  void trackTick(const ContextPtr& ctx, MonoTime now);
  void observe(const std::map<std::string, std::uint64_t>& totals, Duration span, MonoTime now);
  void setActive(const std::string& region);
  // The adaptive loop: a tick every kAdaptPeriod until ctx ends. Each tick
  // runs live learning; every third the minute logs and a refresh within
  // kRefreshLimit.
  void adapt(const ContextPtr& ctx);
  void adaptTick(const ContextPtr& ctx, std::uint64_t n);
  // Asks the service anew when a route went stale or the rules grew;
  // "account_blocked" ends the session.
  void refresh(const ContextPtr& ctx);
  void applyRoutes(const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after);

 private:
  RouteHost h_;
  std::map<IPAddr, std::uint64_t> counts_;
  std::optional<MonoTime> at_;
};

}  // namespace velmo::desktop
