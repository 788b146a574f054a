// The routing state of a live session, kept by the session under its mutex
// and shared by adaptive routing and the transit lock: the route keys, which
// routes the game's packets were last seen on, the active and leading route,
// the transit lock, and the routes still in use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/connect.h"
#include "base/clock.h"

namespace velmo::desktop {

// "game/region".
std::string routeKey(std::string_view game, std::string_view region);

inline constexpr double kSeenRate = 10;  // packets per second
inline constexpr Duration kStaleAfter = std::chrono::seconds(90);

// The transit lock of a session: the route of another region (via) opened
// while a match runs in the chosen region.
struct TransitLock {
  std::string region;
  std::string via;
  std::string city;  // via's city
  double ms = 0;     // the forecast through via
  double own = 0;    // the forecast of region's own route
  bool open = false;
  bool failed = false;
  friend bool operator==(const TransitLock&, const TransitLock&) = default;
};

// The routing fields of a live session, guarded by the session's mutex.
struct RouteState {
  std::string game;
  std::string active;
  std::string lead;
  int leads = 0;
  std::map<std::string, MonoTime> seen;  // last tick a route carried >= kSeenRate packets/s
  std::optional<TransitLock> lock;
};

// The targets of the reply's routes seen less than kStaleAfter before now.
std::vector<apitypes::AppTarget> keepList(const apitypes::ConnectResponse& reply,
                                          const std::map<std::string, MonoTime>& seen, MonoTime now);
// Whether some route of the reply was not seen for kStaleAfter or more.
bool anyStale(const apitypes::ConnectResponse& reply, const std::map<std::string, MonoTime>& seen, MonoTime now);

}  // namespace velmo::desktop
