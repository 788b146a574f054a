/*
 * Runs the periodic work of a session whose game goes through the tunnel whole. listenWhole takes
 * a snapshot of the game's UDP flows, wholeTickLocked turns it into one WholeTick, and the rest of
 * listenWhole acts on that result: it moves the ping target, sends the game straight, takes apps
 * along or reports servers. WholeState and LearnState carry memory between ticks and are touched
 * under the session's mutex, while callbacks without the Locked suffix run after it is released.
 * grownApps, nextApps and grewEvents serve the separate path where newer rules change the app
 * targets.
 */
#include "desktop/live/watchers/whole_game.h"

#include <algorithm>

#include "apiclient/errors.h"
#include "base/strings.h"
#include "desktop/live/ping.h"
#include "desktop/live/region_city.h"
#include "library/unicode.h"
#include "rules/classes.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

// Judges the packets of one tick, not the flow's total: 99 sent is too few, 100 is enough. Port
// 443 is refused here in addition to whatever LearnSkip names.
bool Qualifies(const AddrPort& to, const FlowCount& tick) {
  const IPAddr a = to.Addr().Unmap();
  return tick.Sent >= kMainFlowPackets && a.Is4() && rules::IsPublic(a) && rules::LearnSkip(a, to.Port(), "udp").empty() &&
         to.Port() != 443;
}

bool InRules(const rules::Game& g, const IPAddr& a) {
  for (const auto& r : g.Regions)
    for (const auto& p : r.CIDRs)
      if (p.Contains(a)) return true;
  return false;
}

}  // namespace

WholeTick wholeTickLocked(WholeState& w, struct LearnState& l, const rules::Game& g, const FlowMap& snapshot, MonoTime now) {
  WholeTick t;
  // The old snapshot is copied out before it is overwritten, since each delta below needs it. The
  // new one is stored unfiltered, so a flow too quiet to qualify now still has a baseline next
  // time.
  const FlowMap prev = w.udpSeen.value_or(FlowMap{});
  w.udpSeen = snapshot;
  std::uint64_t mainSent = 0;
  FlowCount mainTick;
  for (const auto& [to, now_] : snapshot) {
    FlowCount before;
    if (auto it = prev.find(to); it != prev.end()) before = it->second;
    FlowCount tick = now_;
    // A counter that fell means the flow was counted anew, and unsigned subtraction would wrap, so
    // the current count is taken whole: 200 before and 150 now gives 150. A destination seen for
    // the first time has a zero baseline and also counts whole.
    if (now_.Sent >= before.Sent && now_.Got >= before.Got) tick = {now_.Sent - before.Sent, now_.Got - before.Got};
    if (!Qualifies(to, tick)) continue;
    if (tick.Got == 0) {
      // The set remembers who is silent already, so a server is listed once per silence. An answer
      // removes it, and a later silence is listed again.
      if (w.silent.insert(to).second) t.newlySilent.push_back({to, now_});
    } else {
      w.silent.erase(to);
    }
    const IPAddr a = to.Addr().Unmap();
    const std::string app = rules::AppOf(a);
    if (!app.empty() && std::find(t.apps.begin(), t.apps.end(), app) == t.apps.end()) t.apps.push_back(app);
    // The strict comparison keeps the first of two equally busy servers in the map's address
    // order. App servers never compete, however many packets they get.
    if (app.empty() && tick.Sent > mainSent) {
      mainSent = tick.Sent;
      mainTick = tick;
      t.main = to;
    }
    // App servers go to the report rule even where a region covers them; other servers only when
    // no region does.
    if (!app.empty() || !InRules(g, a)) {
      auto kept = reportRuleLocked(l, {{AddrPort(a, to.Port()), "udp"}}, now);
      t.targets.insert(t.targets.end(), kept.begin(), kept.end());
    }
  }
  if (t.main) {
    const IPAddr a = t.main->Addr().Unmap();
    t.ping = AddrPort(a, 0);
    if (auto region = regionOf(g, a))
      if (auto beacon = beaconOf(g, *region)) t.ping = *beacon;
  }
  // Deafness is counted in consecutive ticks and not per server: a tick without a main server, or
  // with one answer from it, returns the count to 0. A count of 2 therefore implies a main server
  // in this tick, which listenWhole relies on when it dereferences t.main.
  if (!t.main || mainTick.Got > 0)
    w.deaf = 0;
  else
    ++w.deaf;
  t.goStraight = w.deaf >= 2 && !l.straight;
  return t;
}

// Targets the session already has are not cut by the limit; it only stops new regions from being
// added. With 14 targets of other games and one of this game, one more region fits and the next is
// left out. The game's own targets come first in the result.
std::optional<std::vector<apitypes::AppTarget>> nextApps(const rules::Game& g,
                                                         const std::vector<apitypes::AppTarget>& current, bool autoRegion) {
  std::vector<apitypes::AppTarget> mine, others;
  auto known = [&](const std::string& id) {
    return std::any_of(g.Regions.begin(), g.Regions.end(), [&](const rules::Region& r) { return r.ID == id; });
  };
  for (const auto& t : current) {
    if (t.Game != g.ID)
      others.push_back(t);
    else if (known(t.Region))
      mine.push_back(t);
  }
  if (autoRegion) {
    for (const auto& r : g.Regions) {
      if (others.size() + mine.size() >= kMaxAppTargets) break;
      if (std::none_of(mine.begin(), mine.end(), [&](const apitypes::AppTarget& t) { return t.Region == r.ID; }))
        mine.push_back({g.ID, r.ID, {}});
    }
  }
  if (mine.empty()) return std::nullopt;
  mine.insert(mine.end(), others.begin(), others.end());
  return mine;
}

std::vector<std::string> withoutGame(const std::vector<std::string>& programs, const std::vector<std::string>& procs) {
  std::vector<std::string> out;
  for (const auto& p : programs) {
    if (std::none_of(procs.begin(), procs.end(), [&](const std::string& g) { return library::equalFold(g, p); }))
      out.push_back(p);
  }
  return out;
}

std::vector<GrewEvent> grewEvents(const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after,
                                  const std::vector<std::string>& names, std::string_view game,
                                  const std::function<std::string(const std::string&)>& city) {
  std::set<std::string> old;
  for (const auto& r : before.Apps) old.insert(routeKey(r.Game, r.Region));
  std::vector<GrewEvent> out;
  // The index runs over every route of the reply, skipped ones included, because names is parallel
  // to the whole list and not to the new routes alone.
  for (std::size_t i = 0; i < after.Apps.size(); ++i) {
    const auto& r = after.Apps[i];
    if (r.Game != game || old.count(routeKey(r.Game, r.Region))) continue;
    const std::string name = i < names.size() ? names[i] : r.Region;
    out.push_back({r.Region, r.Exit, Cat(texts::kNewServer, regionCity(name)),
                   Cat(texts::kRouteReadyExit, city ? city(r.Exit) : r.Exit, texts::kFoundByPlayers)});
  }
  return out;
}

// The lock is held for the two short reads and the store, not across the fetch. A failed fetch and
// rules that are already current look the same to the caller: no targets, grew false. With grew
// true, an empty result means that no target of the game is left.
std::optional<std::vector<apitypes::AppTarget>> grownApps(const GrowHost& h, const ContextPtr& ctx, bool& grew) {
  grew = false;
  bool autoRegion = false;
  std::int64_t version = 0;
  {
    std::lock_guard lk(*h.mu);
    autoRegion = h.autoLocked();
    version = h.rulesLocked().Version;
  }
  auto r = h.fetch(*ctx, h.game, version);
  if (!r || !*r) return std::nullopt;
  const rules::Game g = std::move(**r);
  if (h.cache) h.cache(g);
  {
    std::lock_guard lk(*h.mu);
    h.setRulesLocked(g);
  }
  grew = true;
  return nextApps(g, h.apps(), autoRegion);
}

void WholeFollow::listenWhole(const ContextPtr& ctx) {
  std::vector<std::string> procs;
  {
    std::lock_guard lk(*h_.mu);
    procs = h_.procsLocked();
  }
  const std::set<std::uint32_t> ids = h_.pids(procs);
  const FlowMap snapshot = h_.pickedUDP([&ids](std::uint32_t pid) { return ids.count(pid) > 0; });
  const MonoTime now = h_.clock->Now();
  const bool runs = std::any_of(procs.begin(), procs.end(), [&](const std::string& p) { return h_.running(p); });
  // Renewed before holdServers, so the hold works with this tick's times for as long as a process
  // of the game runs.
  if (runs) {
    std::lock_guard lk(*h_.mu);
    for (auto& [_, at] : h_.learn->direct) at = now;
  }
  if (h_.holdServers) h_.holdServers(now);

  WholeTick t;
  AddrPort target;
  std::string exit;
  {
    // The tick, the new ping target and the exit are handled under one lock, so they belong to the
    // same state. Without a main server the earlier target stays and is followed again below.
    std::lock_guard lk(*h_.mu);
    t = wholeTickLocked(*h_.whole, *h_.learn, h_.rulesLocked(), snapshot, now);
    if (t.ping) h_.setPingTargetLocked(*t.ping);
    target = h_.pingTargetLocked();
    exit = h_.exitLocked ? h_.exitLocked() : std::string();
  }
  // Called after the lock is released, since goStraight takes the same non-recursive mutex. The
  // return skips following, apps and reports for this tick.
  if (t.goStraight) {
    goStraight(*t.main);
    return;
  }
  for (const auto& [to, c] : t.newlySilent)
    h_.log.Warn("the game's server answers nothing through the tunnel",
                {{"server", to}, {"sent", c.Sent}, {"got", c.Got}, {"exit", exit}});
  if (target.IsValid())
    if (auto r = h_.follow({target.Addr()}); !r)
      h_.log.Warn("live ping: follow the game's server", {{"error", r.error()}});
  if (!t.apps.empty()) takeAlong(ctx, t.apps);
  if (!t.targets.empty() && h_.reportServers) {
    std::string name = tracedName(procs, h_.running);
    if (name.empty() && !procs.empty()) name = procs[0];
    h_.reportServers(ctx, name, t.targets);
  }
}

void WholeFollow::goStraight(const AddrPort& server) {
  std::vector<std::string> programs;
  std::string exitCity;
  {
    // The flag is tested and set under one lock, so a repeated call changes nothing and sends no
    // second event.
    std::lock_guard lk(*h_.mu);
    if (h_.learn->straight) return;
    h_.learn->straight = true;
    programs = withoutGame(h_.programsLocked(), h_.procsLocked());
    h_.setProgramsLocked(programs);
    exitCity = h_.exitCityLocked ? h_.exitCityLocked() : std::string();
  }
  h_.pick(programs);
  if (auto r = h_.follow({}); !r) h_.log.Warn("live ping: stop following the game's server", {{"error", r.error()}});
  h_.log.Warn("the game's server answers nothing through the tunnel: the game goes straight",
              {{"server", server}, {"exit", exitCity}});
  h_.event("bad", texts::kServerSilent,
           Cat(texts::kWentDirect,
               exitCity.empty() ? std::string(texts::kOurExit) : Cat(texts::kExitLower, exitCity), "."));
}

void WholeFollow::takeAlong(const ContextPtr& ctx, const std::vector<std::string>& appIds) {
  const std::vector<apitypes::AppTarget> current = h_.apps();
  std::vector<apitypes::AppTarget> added;
  std::vector<std::string> names;
  for (const auto& id : appIds) {
    if (std::any_of(current.begin(), current.end(), [&](const apitypes::AppTarget& t) { return t.Game == id; })) continue;
    // Counts the apps added in this call too: from 15 current targets one app fits, and the next
    // ends the loop.
    if (current.size() + added.size() >= kMaxAppTargets) break;
    auto g = h_.gameRules(ctx, id);
    if (!g || g->Regions.empty()) continue;
    added.push_back({id, g->Regions[0].ID, {}});
    names.push_back(g->Name);
    // This lock lasts until the end of the loop's pass, so the next gameRules call runs without
    // it.
    std::lock_guard lk(*h_.mu);
    if (h_.nameLocked) h_.nameLocked(id, g->Name);
  }
  if (added.empty()) return;
  std::vector<apitypes::AppTarget> all = current;
  all.insert(all.end(), added.begin(), added.end());
  auto [rctx, cancel] = Context::WithTimeout(ctx, kTakeAlongLimit);
  auto r = h_.refreshApps(*rctx, current, all);
  cancel();
  // On failure no routes are applied and no event is sent. A later tick tries again while the app
  // is still missing from h_.apps(); only a blocked account ends the session.
  if (!r.New) {
    h_.log.Warn("live learning: the apps the game talks through", {{"error", r.New.error()}});
    if (apiclient::Code(r.New.error()) == "account_blocked") h_.endLive("account_blocked");
    return;
  }
  if (h_.applyRoutes) h_.applyRoutes(r.Old, *r.New);
  for (const auto& n : names)
    h_.event("good", Cat(n, texts::kGoesWithGame),
             Cat(texts::kGameTalksVia, n, texts::kGoesWithGameNote));
  std::string ids;
  for (const auto& id : appIds) ids += ids.empty() ? id : Cat(",", id);
  h_.log.Info("live learning: apps the game talks through", {{"game", h_.game}, {"apps", ids}});
}

}  // namespace velmo::desktop
