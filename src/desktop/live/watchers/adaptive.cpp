/*
 * Follows which routes carry the game's packets and keeps the session's routes fresh, in two loops
 * that share the RouteState under the host's mutex. The tracker turns packet counts into rates per
 * route, marks routes as seen and switches the active region once a new one has led twice in a
 * row. The slower adaptive loop reads those seen marks to decide which routes to keep and whether
 * to ask the service again, then reports changed exits as events. The last counts and their time
 * belong to the tracker alone.
 */
#include "desktop/live/watchers/adaptive.h"

#include "apiclient/errors.h"
#include "base/strings.h"
#include "desktop/live/region_city.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

// The first match in list order wins, not the longest prefix, so where prefixes overlap the
// earlier route gets the packets.
std::string routeOf(const std::vector<apitypes::AppRoute>& routes, const IPAddr& addr) {
  for (const auto& r : routes)
    for (const auto& p : r.AllowedIPs)
      if (p.Contains(addr)) return routeKey(r.Game, r.Region);
  return {};
}

std::map<std::string, std::uint64_t> routeTotals(const std::map<IPAddr, std::uint64_t>& prev,
                                                 const std::map<IPAddr, std::uint64_t>& now,
                                                 const std::vector<apitypes::AppRoute>& routes) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [addr, n] : now) {
    auto p = prev.find(addr);
    const std::uint64_t before = p == prev.end() ? 0 : p->second;
    // From 100 to 130 gives 30; from 100 to 20 the counter restarted and gives 20. An address not
    // seen before counts from 0.
    const std::uint64_t delta = n < before ? n : n - before;
    if (delta == 0) continue;
    // Several addresses of one route add up under its key; packets outside the routes are dropped.
    if (std::string key = routeOf(routes, addr); !key.empty()) out[key] += delta;
  }
  return out;
}

std::string observeLocked(RouteState& s, const std::map<std::string, std::uint64_t>& totals, Duration span,
                          MonoTime at) {
  const double seconds = std::chrono::duration<double>(span).count();
  std::string best;
  double bestRate = 0;
  for (const auto& [key, packets] : totals) {
    const double rate = seconds > 0 ? static_cast<double>(packets) / seconds : 0;
    // Too slow a trickle neither refreshes the seen mark nor competes for the lead.
    if (rate < kSeenRate) continue;
    s.seen[key] = at;
    const auto slash = key.find('/');
    // Routes of other games are marked seen above but cannot become the active region.
    if (slash == std::string::npos || key.compare(0, slash, s.game) != 0 || slash != s.game.size()) continue;
    if (rate > bestRate) {
      bestRate = rate;
      best = key.substr(slash + 1);
    }
  }
  // A tick without a leader, or led by the active region, breaks the streak, so a challenger has
  // to start over.
  if (best.empty() || best == s.active) {
    s.lead.clear();
    s.leads = 0;
    return {};
  }
  if (best == s.lead) {
    ++s.leads;
  } else {
    s.lead = best;
    s.leads = 1;
  }
  // With A active, B leading one tick sets leads to 1 and returns empty; leading the next tick too
  // makes it 2 and returns B. One burst therefore moves nothing.
  return s.leads > 1 ? best : std::string();
}



std::vector<RouteChange> routeChanges(const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after,
                                      const std::vector<std::string>& names, std::string_view game,
                                      const std::function<std::string(const std::string&)>& city) {
  std::map<std::string, const apitypes::AppRoute*> old;
  for (const auto& r : before.Apps) old.emplace(routeKey(r.Game, r.Region), &r);
  std::vector<RouteChange> out;
  for (std::size_t i = 0; i < after.Apps.size(); ++i) {
    const auto& r = after.Apps[i];
    auto it = old.find(routeKey(r.Game, r.Region));
    // A route that is new in the reply, or that kept its exit, makes no event.
    if (it == old.end() || it->second->Exit == r.Exit) continue;
    std::string name = i < names.size() ? names[i] : r.Region;
    if (r.Game == game) name = regionCity(name);
    auto cityOf = [&](const std::string& id) { return city ? city(id) : id; };
    out.push_back({r.Game, r.Region, Cat(it->second->Exit, " → ", r.Exit), Cat(name, texts::kShorterRoute),
                   Cat(texts::kExit, cityOf(r.Exit), texts::kInsteadOf, cityOf(it->second->Exit), texts::kFasterNote)});
  }
  return out;
}

void AdaptiveRouting::track(const ContextPtr& ctx) {
  at_ = h_.clock->Now();
  MonoTime next = *at_ + kTrackPeriod;
  while (h_.clock->SleepUntil(*ctx, next)) {
    trackTick(ctx, h_.clock->Now());
    next += kTrackPeriod;
    // Missed ticks are skipped, not made up: with next at 4 s and the work done at 7 s, next moves
    // to 6 and then 8.
    const MonoTime now = h_.clock->Now();
    while (next <= now) next += kTrackPeriod;  // a long transit step takes no rates meanwhile
  }
}

void AdaptiveRouting::trackTick(const ContextPtr& ctx, MonoTime now) {
  const Duration since = at_ ? now - *at_ : kTrackPeriod;
  auto counts = h_.packets();
  const auto reply = h_.response();
  const auto totals = routeTotals(counts_, counts, reply.Apps);
  // The span is never taken shorter than one period, so a tick that comes early cannot inflate the
  // rates.
  observe(totals, std::max<Duration>(since, kTrackPeriod), now);
  if (h_.stepLock) h_.stepLock(ctx, now);
  // Counts and time both date from before the lock's step, so the next delta and its span cover
  // the same stretch, that step included.
  counts_ = std::move(counts);
  at_ = now;
}

void AdaptiveRouting::observe(const std::map<std::string, std::uint64_t>& totals, Duration span, MonoTime now) {
  std::string becomes;
  {
    std::lock_guard lk(*h_.mu);
    becomes = observeLocked(*h_.state, totals, span, now);
  }
  // Called after the lock is released, because setActive takes the same non-recursive mutex.
  if (!becomes.empty()) setActive(becomes);
}

// Switches the state and ping target under the mutex and copies out what the messages need; the
// log and events follow without it.
void AdaptiveRouting::setActive(const std::string& region) {
  bool wasEmpty = false, adaptive = false, transit = false;
  std::optional<RegionRef> server;
  std::optional<std::pair<std::string, std::string>> exit;
  std::string edgeCity;
  {
    std::lock_guard lk(*h_.mu);
    RouteState& s = *h_.state;
    wasEmpty = s.active.empty();
    s.active = region;
    s.lead.clear();
    s.leads = 0;
    if (h_.serverLocked) server = h_.serverLocked(region);
    // A server without a valid address leaves the present ping target in place.
    if (server && server->target.Addr().IsValid() && h_.setPingTargetLocked) h_.setPingTargetLocked(server->target);
    if (h_.exitOfLocked) exit = h_.exitOfLocked(region);
    edgeCity = h_.edgeCityLocked ? h_.edgeCityLocked() : std::string();
    adaptive = h_.adaptiveLocked && h_.adaptiveLocked();
    transit = s.lock && s.lock->open && s.lock->via == region;
  }
  // The connection session's current edge, when there is one, takes precedence over the city read
  // under the mutex.
  if (h_.routeEdgeCity)
    if (auto c = h_.routeEdgeCity()) edgeCity = *c;
  const std::string exitCity = exit ? exit->second : std::string();
  h_.log.Info("game server", {{"region", region}, {"exit", exit ? exit->first : std::string()}});
  const std::string city = regionCity(server ? server->name : region);
  const std::string route = Cat(texts::kEntryLower, edgeCity, texts::kToExit, exitCity);
  // An open transit lock through this region takes the place of the ordinary message. Without it,
  // the first region chosen is plain information and a later one a move.
  if (transit) {
    h_.event("good", Cat(texts::kShortPathVia, city),
             Cat(texts::kShortPathNote, cityIn(city), texts::kShortPathExit, exitCity, "."));
  } else if (adaptive && server) {
    if (wasEmpty)
      h_.event("info", Cat(texts::kGameOnServer, city),
               Cat(texts::kRouteLabel, route, texts::kOthersReady));
    else
      h_.event("good", Cat(texts::kGameMovedTo, city),
               Cat(texts::kRouteWasReady, route, texts::kNotInterrupted));
  }
}

void AdaptiveRouting::adapt(const ContextPtr& ctx) {
  std::uint64_t n = 0;
  MonoTime next = h_.clock->Now() + kAdaptPeriod;
  while (h_.clock->SleepUntil(*ctx, next)) {
    adaptTick(ctx, ++n);
    next += kAdaptPeriod;
    const MonoTime now = h_.clock->Now();
    while (next <= now) next += kAdaptPeriod;
  }
}

void AdaptiveRouting::adaptTick(const ContextPtr& ctx, std::uint64_t n) {
  if (h_.listen) h_.listen(ctx);
  // The count starts at 1, so the minute logs and the refresh run on ticks 3, 6, 9 and so on.
  if (n % 3 != 0) return;
  if (h_.logMinutes) h_.logMinutes();
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRefreshLimit);
  refresh(rctx);
  cancel();
}

void AdaptiveRouting::refresh(const ContextPtr& ctx) {
  bool grew = false;
  std::optional<std::vector<apitypes::AppTarget>> next;
  if (h_.grownApps) next = h_.grownApps(ctx, grew);
  // Targets count only when the rules grew; otherwise the refresh gets none and rests on the keep
  // list.
  if (!grew) next.reset();
  const auto reply = h_.response();
  const MonoTime now = h_.clock->Now();
  std::vector<apitypes::AppTarget> keep;
  bool stale = false;
  {
    std::lock_guard lk(*h_.mu);
    keep = keepList(reply, h_.state->seen, now);
    stale = anyStale(reply, h_.state->seen, now);
  }
  // Nothing stale and nothing grown: the service is not asked.
  if (!stale && !grew) return;
  auto r = h_.refreshApps(*ctx, keep, next);
  if (!r.New) {
    if (apiclient::Code(r.New.error()) == "account_blocked") {
      h_.endLive("account_blocked");
      return;
    }
    h_.log.Warn("adaptive routing: refresh", {{"error", r.New.error()}});
    // The grown rules did not reach the session, so their version is forgotten; otherwise the next
    // check could take them as already applied.
    if (grew && h_.forgetRulesVersionLocked) {
      std::lock_guard lk(*h_.mu);
      h_.forgetRulesVersionLocked();
    }
    return;
  }
  applyRoutes(r.Old, *r.New);
  if (grew && h_.grew) h_.grew(r.Old, *r.New);
}

void AdaptiveRouting::applyRoutes(const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after) {
  std::string game;
  {
    std::lock_guard lk(*h_.mu);
    game = h_.state->game;
  }
  // The mutex is free again here, since rebuildViews takes it itself. The names it returns must
  // follow the order of after.Apps, as routeChanges pairs them by index.
  const auto names = h_.rebuildViews ? h_.rebuildViews(after.Apps) : std::vector<std::string>{};
  for (const auto& c : routeChanges(before, after, names, game, h_.city)) {
    h_.event("good", c.text, c.note);
    h_.log.Info("adaptive routing: route changed", {{"game", c.game}, {"region", c.region}, {"exit", c.exits}});
  }
}

}  // namespace velmo::desktop
