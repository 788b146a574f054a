/*
 * Opens a second region's route for a game while its match runs in the chosen region, and closes
 * it when the game goes quiet. makeLock picks the route from the forecast; on each tick stepLock
 * asks lockAction what is due, has lockApps build the new target list and sends it with a refresh.
 * The state is read and written under the host's mutex, which is free during the refresh.
 */
#include "desktop/live/watchers/transit_lock.h"

#include <algorithm>
#include <cmath>

#include "apiclient/errors.h"
#include "base/strings.h"
#include "desktop/live/ping.h"
#include "desktop/live/region_city.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

std::optional<TransitLock> makeLock(const EstimateView& forecast, std::string_view region, bool blocks) {
  if (!blocks) return std::nullopt;
  for (const auto& r : forecast.Regions) {
    // Written as !(x > 0) so that a NaN is turned down along with zero and negative times.
    if (r.ID != region || !r.Transit || r.Transit->Region == region || !(r.Transit->OwnMs > 0)) continue;
    return TransitLock{std::string(region), r.Transit->Region, r.Transit->City, r.Ping, r.Transit->OwnMs};
  }
  return std::nullopt;
}

std::string lockAction(const RouteState& s, MonoTime now) {
  if (!s.lock || s.lock->failed) return {};
  if (s.lock->open) {
    // The slash keeps games with a longer name out: "cs2/" matches "cs2/eu" but not "cs2x/eu".
    const std::string prefix = Cat(s.game, "/");
    std::optional<MonoTime> latest;
    for (const auto& [key, at] : s.seen)
      if (key.starts_with(prefix) && (!latest || at > *latest)) latest = at;
    // An open lock with nothing seen counts as quiet. Any region of the game keeps it open, since
    // the match may have moved to the via route.
    return !latest || now - *latest > kLockCloseQuiet ? "close" : "";
  }
  if (s.active != s.lock->region) return {};
  auto it = s.seen.find(routeKey(s.game, s.lock->region));
  return it != s.seen.end() && now - it->second <= kLockOpenSeen ? "open" : "";
}

std::vector<apitypes::AppTarget> lockApps(const std::vector<apitypes::AppTarget>& apps, std::string_view game,
                                          std::string_view via, bool add) {
  std::vector<apitypes::AppTarget> out;
  for (const auto& a : apps)
    if (!(a.Game == game && a.Region == via)) out.push_back(a);
  // The via target was dropped above, so adding it twice gives one entry: {a, c, x} with c added
  // stays {a, c, x}.
  if (add) {
    auto at = std::find_if(out.begin(), out.end(), [&](const apitypes::AppTarget& a) { return a.Game != game; });
    out.insert(at, apitypes::AppTarget{std::string(game), std::string(via), {}});
  }
  return out;
}

namespace {

std::string WholeOf(double v) { return Cat(std::llround(v)); }

}  // namespace

void stepLock(const LockHost& h, const ContextPtr& ctx, MonoTime now) {
  std::string action;
  TransitLock lock;
  std::string game;
  std::map<std::string, MonoTime> seen;
  {
    // Copies what the step needs and lets go of the mutex, since the refresh may take up to
    // kLockRefresh.
    std::lock_guard lk(*h.mu);
    action = lockAction(*h.state, now);
    if (action.empty()) return;
    lock = *h.state->lock;
    game = h.state->game;
    seen = h.state->seen;
  }
  const std::vector<apitypes::AppTarget> keep = keepList(h.response(), seen, now);
  const bool opening = action == "open";
  auto [rctx, cancel] = Context::WithTimeout(ctx, kLockRefresh);
  auto r = h.refreshApps(*rctx, keep, lockApps(h.apps(), game, lock.via, opening));
  cancel();
  if (!r.New) {
    if (apiclient::Code(r.New.error()) == "account_blocked") {
      h.endLive("account_blocked");
      return;
    }
    h.log.Warn("transit: refresh", {{"open", opening}, {"error", r.New.error()}});
    // A failed opening is marked and not tried again. A failed closing changes nothing, so the
    // lock stays open and a later tick repeats it.
    if (opening) {
      std::lock_guard lk(*h.mu);
      if (h.state->lock) h.state->lock->failed = true;
    }
    return;
  }
  if (h.applyRoutes) h.applyRoutes(r.Old, *r.New);
  std::string regionCityName;
  {
    std::lock_guard lk(*h.mu);
    const rules::Game g = h.rulesLocked();
    std::string name = lock.region;
    for (const auto& reg : g.Regions)
      if (reg.ID == lock.region) name = reg.Name;
    regionCityName = regionCity(name);
    // The mutex was free during the refresh, so the lock is looked up again before it is written.
    if (h.state->lock) h.state->lock->open = opening;
    if (h.setServersLocked) h.setServersLocked(r.New->Apps);
    // Closing makes the chosen region active again, which lockAction requires before the next
    // opening, and points the ping back at it.
    if (!opening) {
      h.state->active = lock.region;
      if (auto t = liveTarget(g, lock.region); t && h.pingTargetLocked) h.pingTargetLocked(*t);
    }
  }
  if (opening) {
    h.log.Info("transit: opened",
               {{"region", lock.region}, {"via", lock.via}, {"forecast_ms", lock.ms}, {"own_ms", lock.own}});
    h.event("good", Cat(texts::kUnlockFound, lock.city),
            Cat(texts::kToServersIn, cityIn(regionCityName), texts::kViaRelaysIn, cityIn(lock.city),
                texts::kValveNetAbout, WholeOf(lock.ms), texts::kMsInsteadOf, WholeOf(lock.own), texts::kUnlockNote));
  } else {
    h.log.Info("transit: closed", {{"region", lock.region}, {"via", lock.via}});
    h.event("info", Cat(texts::kMatchOver, regionCityName),
            Cat(texts::kRelaysIn, cityIn(lock.city), texts::kRelaysClosed));
  }
}

}  // namespace velmo::desktop
