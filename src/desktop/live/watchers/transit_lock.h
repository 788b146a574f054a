// The transit lock: while a match runs in the region the user chose, the
// route of the region whose relays reach it faster is added to the session's
// app routes; once the game has been quiet for 20 s it is taken away again,
// so the next match is found only in the chosen region.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/connect.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "desktop/live/route_state.h"
#include "desktop/live/forecast.h"
#include "rules/game.h"
#include "session/session.h"

namespace velmo::desktop {

inline constexpr Duration kLockOpenSeen = std::chrono::seconds(4);
inline constexpr Duration kLockCloseQuiet = std::chrono::seconds(20);
inline constexpr Duration kLockRefresh = std::chrono::seconds(45);

// The lock of a session that keeps the game in region by blocking its other
// regions (blocks), when the forecast reaches region through another
// region's route; none otherwise.
std::optional<TransitLock> makeLock(const EstimateView& forecast, std::string_view region, bool blocks);

// "open", "close" or empty; with the session's mutex held.
std::string lockAction(const RouteState& s, MonoTime now);

// A new list: game's targets of region via removed, and with add one target
// (game, via) put right behind the leading run of game's own targets.
std::vector<apitypes::AppTarget> lockApps(const std::vector<apitypes::AppTarget>& apps, std::string_view game,
                                          std::string_view via, bool add);

// What a step of the lock needs of its live session. *Locked functions are
// called with mu held, the others without it.
struct LockHost {
  std::mutex* mu = nullptr;
  RouteState* state = nullptr;
  Logger log;
  std::function<rules::Game()> rulesLocked;
  std::function<void(AddrPort)> pingTargetLocked;
  // The session's server regions become those of the reply's routes.
  std::function<void(const std::vector<apitypes::AppRoute>&)> setServersLocked;
  std::function<apitypes::ConnectResponse()> response;
  std::function<std::vector<apitypes::AppTarget>()> apps;
  std::function<session::RefreshResult(const Context&, const std::vector<apitypes::AppTarget>& keep,
                                       const std::optional<std::vector<apitypes::AppTarget>>& apps)>
      refreshApps;
  // Adaptive routing's follow-up of a new reply.
  std::function<void(const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after)> applyRoutes;
  std::function<void(const std::string& kind, const std::string& text, const std::string& note)> event;
  // Ends the live session with this reason; returns at once.
  std::function<void(const std::string& reason)> endLive;
};

// One step of the lock on the tracker's tick.
void stepLock(const LockHost& h, const ContextPtr& ctx, MonoTime now);

}  // namespace velmo::desktop
