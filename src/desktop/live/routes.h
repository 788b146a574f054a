// The routes of a live session as the page sees them: the game's server
// regions in a connect reply and one view per app route of the reply.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "apitypes/connect.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "rules/game.h"

namespace velmo::desktop {

// One server region of the session's game that the reply routes.
struct serverRoute {
  std::string id;
  std::string name;
  std::vector<Prefix> cidrs;
  AddrPort target;  // the region's live ping target (liveTarget; port 0: ICMP); invalid address: none
  friend bool operator==(const serverRoute&, const serverRoute&) = default;
};

// The reply's routes of this game whose region the rules know, in the
// reply's order.
std::vector<serverRoute> serversOf(const rules::Game& g, std::span<const apitypes::AppRoute> routes);

struct AppRouteView {
  std::string Game;
  std::string Region;
  std::string RegionName;
  std::string Exit;
  std::string ExitCity;
  friend bool operator==(const AppRouteView&, const AppRouteView&) = default;
};

// One view per route, in order. The region's name comes from the game's
// rules for the session's game, else from names (by the route's game id),
// else it is the region id; cityOf gives a node's city.
template <class CityFn>
std::vector<AppRouteView> appViews(const rules::Game& g, const std::map<std::string, std::string>& names,
                                   std::span<const apitypes::AppRoute> routes, CityFn&& cityOf) {
  std::vector<AppRouteView> out;
  out.reserve(routes.size());
  for (const auto& r : routes) {
    AppRouteView v{.Game = r.Game, .Region = r.Region, .RegionName = r.Region, .Exit = r.Exit, .ExitCity = cityOf(r.Exit)};
    bool named = false;
    if (r.Game == g.ID)
      for (const auto& reg : g.Regions)
        if (reg.ID == r.Region) {
          v.RegionName = reg.Name;
          named = true;
          break;
        }
    if (!named)
      if (auto it = names.find(r.Game); it != names.end() && !it->second.empty()) v.RegionName = it->second;
    out.push_back(std::move(v));
  }
  return out;
}

// The adaptive event's note tail: the game's views grouped by exit city,
// "через <city>: <region cities>" joined with " · ".
std::string adaptiveNote(std::span<const AppRouteView> views, std::string_view game);

}  // namespace velmo::desktop

namespace velmo {
template <>
std::string ToJSON<desktop::AppRouteView>(const desktop::AppRouteView& v);
}  // namespace velmo
