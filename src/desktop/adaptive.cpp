/*
 * Turns packet counters per address into a choice of active region and of routes worth keeping,
 * and words the results for the page. routeTotals maps counter growth to game/region keys through
 * routeOf; observeLocked turns such totals into last-seen times and a candidate region, and
 * keepList and anyStale judge those times later. appViews supplies the names and cities that
 * adaptiveNote and routeChanges put into sentences. Nothing is remembered here between calls: the
 * state belongs to the caller.
 */
#include "desktop/adaptive.h"

#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/live_ping.h"
#include "desktop/region_city.h"

namespace velmo::desktop {

std::string routeKey(std::string_view game, std::string_view region) { return Cat(game, "/", region); }

namespace {

const rules::Region* FindRegion(const rules::Game& g, std::string_view id) {
  for (const auto& r : g.Regions)
    if (r.ID == id) return &r;
  return nullptr;
}

}  // namespace

std::vector<ServerRoute> serversOf(const rules::Game& g, const std::vector<apitypes::AppRoute>& routes) {
  std::vector<ServerRoute> out;
  for (const auto& r : routes) {
    if (r.Game != g.ID) continue;
    const rules::Region* reg = FindRegion(g, r.Region);
    if (!reg) continue;
    ServerRoute s{reg->ID, reg->Name, reg->CIDRs, {}};
    if (auto t = mainTarget(g, reg->ID)) s.target = *t;
    out.push_back(std::move(s));
  }
  return out;
}

// The first match in list order wins, not the longest prefix, so the order of routes decides where
// prefixes overlap. An uncovered address gives an empty key.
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
    // A counter below its previous value has started again, so its whole value counts: 500 then 20
    // adds 20, where the unsigned subtraction would wrap to a huge number.
    const std::uint64_t delta = n < before ? n : n - before;
    if (delta == 0) continue;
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
    if (rate < kSeenRate) continue;
    // Other games' routes are marked as seen too, so their traffic keeps them fresh; only the lead
    // below is limited to s.game.
    s.seen[key] = at;
    const auto slash = key.find('/');
    if (slash == std::string::npos || key.compare(0, slash, s.game) != 0 || slash != s.game.size()) continue;
    if (rate > bestRate) {
      bestRate = rate;
      best = key.substr(slash + 1);
    }
  }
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
  return s.leads > 1 ? best : std::string();
}

namespace {

// A route never seen is not fresh, and neither is one whose age is exactly kStaleAfter.
bool Fresh(const std::map<std::string, MonoTime>& seen, const std::string& key, MonoTime now) {
  auto it = seen.find(key);
  return it != seen.end() && now - it->second < kStaleAfter;
}

}  // namespace

std::vector<apitypes::AppTarget> keepList(const apitypes::ConnectResponse& reply,
                                          const std::map<std::string, MonoTime>& seen, MonoTime now) {
  std::vector<apitypes::AppTarget> keep;
  for (const auto& r : reply.Apps)
    if (Fresh(seen, routeKey(r.Game, r.Region), now)) keep.push_back({r.Game, r.Region, {}});
  return keep;
}

bool anyStale(const apitypes::ConnectResponse& reply, const std::map<std::string, MonoTime>& seen, MonoTime now) {
  for (const auto& r : reply.Apps)
    if (!Fresh(seen, routeKey(r.Game, r.Region), now)) return true;
  return false;
}

std::vector<AppRouteView> appViews(const std::vector<apitypes::AppRoute>& routes, const rules::Game& g,
                                   const std::map<std::string, std::string>& names,
                                   const std::function<std::string(const std::string&)>& city) {
  std::vector<AppRouteView> out;
  for (const auto& r : routes) {
    // The region id stands in as the name until a better one is found: the rules' name for a
    // region of g, otherwise a non-empty entry in names for the game.
    AppRouteView v{r.Game, r.Region, r.Region, r.Exit, city ? city(r.Exit) : r.Exit};
    const rules::Region* reg = r.Game == g.ID ? FindRegion(g, r.Region) : nullptr;
    if (reg) {
      v.RegionName = reg->Name;
    } else if (auto n = names.find(r.Game); n != names.end() && !n->second.empty()) {
      v.RegionName = n->second;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string adaptiveNote(const std::vector<AppRouteView>& views, std::string_view game) {
  // A vector keeps the groups in the order their cities first appear, which a map would sort.
  std::vector<std::pair<std::string, std::string>> groups;  // label, cities
  for (const auto& v : views) {
    if (v.Game != game) continue;
    const std::string label = Cat("через ", v.ExitCity == "Москва" ? std::string("Москву") : v.ExitCity);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == label; });
    if (it == groups.end()) {
      groups.push_back({label, {}});
      it = groups.end() - 1;
    }
    if (!it->second.empty()) it->second += ", ";
    it->second += regionCity(v.RegionName);
  }
  std::string out;
  for (const auto& [label, cities] : groups) {
    if (!out.empty()) out += " · ";
    out += Cat(label, ": ", cities);
  }
  return out;
}

std::vector<RouteChange> routeChanges(const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after,
                                      const std::vector<AppRouteView>& views, std::string_view game,
                                      const std::function<std::string(const std::string&)>& city) {
  // Points into before.Apps, which stays unchanged during the call. If a key occurs twice, emplace
  // keeps the first route.
  std::map<std::string, const apitypes::AppRoute*> old;
  for (const auto& r : before.Apps) old.emplace(routeKey(r.Game, r.Region), &r);
  std::vector<RouteChange> out;
  for (std::size_t i = 0; i < after.Apps.size(); ++i) {
    const auto& r = after.Apps[i];
    auto it = old.find(routeKey(r.Game, r.Region));
    if (it == old.end() || it->second->Exit == r.Exit) continue;
    // Views are matched to after.Apps by index, so they must be built from that list in the same
    // order; a missing view falls back to the region id.
    std::string name = i < views.size() ? views[i].RegionName : r.Region;
    if (r.Game == game) name = regionCity(name);
    auto cityOf = [&](const std::string& id) { return city ? city(id) : id; };
    out.push_back({r.Game, r.Region, Cat(it->second->Exit, " → ", r.Exit), Cat(name, ": маршрут короче"),
                   Cat("Выход ", cityOf(r.Exit), " вместо ", cityOf(it->second->Exit),
                       ": так быстрее. Соединения, которые уже идут, остаются на прежнем пути.")});
  }
  return out;
}

template <class IO>
void Visit(IO& io, AppRouteView& r) {
  io("game", r.Game);
  io("region", r.Region);
  io("region_name", r.RegionName);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::AppRouteView)
