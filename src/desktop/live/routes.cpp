/*
 * Joins a connect reply's routes to the game's rules, and sums up route views as one line of text.
 * Both functions skip other games' entries and keep the order of their input.
 */
#include "desktop/live/routes.h"

#include <algorithm>

#include "desktop/live/views_json.h"
#include "desktop/live/ping.h"
#include "desktop/live/region_city.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

std::vector<serverRoute> serversOf(const rules::Game& g, std::span<const apitypes::AppRoute> routes) {
  std::vector<serverRoute> out;
  for (const auto& r : routes) {
    if (r.Game != g.ID) continue;
    for (const auto& reg : g.Regions) {
      if (reg.ID != r.Region) continue;
      serverRoute s{.id = reg.ID, .name = reg.Name, .cidrs = reg.CIDRs, .target = {}};
      // A region without a live target is still listed, with target left at its default.
      if (auto t = liveTarget(g, reg.ID)) s.target = *t;
      out.push_back(std::move(s));
      break;
    }
  }
  return out;
}

std::string adaptiveNote(std::span<const AppRouteView> views, std::string_view game) {
  // A vector, not a map, keeps the groups in the order their label first appears.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& v : views) {
    if (v.Game != game) continue;
    // "Москва" changes its ending after "через"; other cities stand as given.
    std::string label = Cat(texts::kRouteVia, v.ExitCity == "Москва" ? std::string("Москву") : v.ExitCity);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& gr) { return gr.first == label; });
    // The insert can move the vector's storage, so the iterator is taken from its result.
    if (it == groups.end()) it = groups.insert(groups.end(), {label, {}});
    it->second.push_back(regionCity(v.RegionName));
  }
  std::string out;
  for (const auto& [label, cities] : groups) {
    if (!out.empty()) out += " · ";
    out += label + ": ";
    for (std::size_t i = 0; i < cities.size(); ++i) out += (i ? ", " : "") + cities[i];
  }
  return out;
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::AppRouteView)
