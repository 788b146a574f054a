/*
 * Turns the game list, rules, forecasts and settings into the inputs of a connect request. The
 * rules come first, with the flag for whole routing; process names are drawn from them, and that
 * flag decides whether processes and launchers join the programs the user asked for. Region choice
 * and the app list then feed planTargets, which shares a limited number of targets between them.
 * No state is kept between calls beyond the constant launcher table.
 */
#include "desktop/live/plan.h"

#include <algorithm>
#include <limits>
#include <set>

#include "desktop/core/uierror.h"
#include "library/unicode.h"
#include "rules/prefixset.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

// Returns the first entry whose id matches exactly, case included, or null. The pointer leads into
// the caller's catalog and must not outlive it.
const apitypes::GameSummary* findEntry(std::string_view id, std::span<const apitypes::GameSummary> catalog) {
  for (const auto& e : catalog)
    if (e.ID == id) return &e;
  return nullptr;
}

// Builds rules with the single region kSplitRegion, which carries the game's name and no prefixes.
rules::Game pseudoRules(std::string id, std::string name, std::string kind,
                        std::map<std::string, std::vector<std::string>> processes) {
  rules::Game g;
  g.ID = std::move(id);
  g.Name = std::move(name);
  g.Kind = std::move(kind);
  g.Processes = std::move(processes);
  rules::Region r;
  r.ID = std::string(kSplitRegion);
  r.Name = g.Name;
  g.Regions.push_back(std::move(r));
  return g;
}

struct AlongLauncher {
  std::string_view store;
  std::vector<std::string> names;
};

// The launchers routed with a whole-routed game, in order.
const std::vector<AlongLauncher>& alongLaunchers() {
  static const std::vector<AlongLauncher> table{
      {"ubisoft",
       {"upc.exe", "UbisoftConnect.exe", "UbisoftGameLauncher.exe", "UbisoftGameLauncher64.exe", "UplayWebCore.exe"}},
      {"ea", {"EADesktop.exe"}},
  };
  return table;
}

}  // namespace

Result<SessionRules> sessionRules(std::string_view id, std::span<const apitypes::GameSummary> catalog, bool wholeOK,
                                  const GameRulesFn& gameRules) {
  // Tested before the catalogue, so the programs session is whole even with wholeOK false.
  if (id == kProgramsGame) return SessionRules{pseudoRules(std::string(id), texts::kProgramsName, "app", {}), true};
  const apitypes::GameSummary* e = findEntry(id, catalog);
  if (e && e->Catalog) {
    if (!wholeOK)
      return std::unexpected(UIFail("not_learned", texts::kNotLearned));
    return SessionRules{pseudoRules(e->ID, e->Name, "game", e->Processes), true};
  }
  auto g = gameRules(id);
  if (!g) return std::unexpected(std::move(g.error()));
  bool whole = false;
  // Apps are left out even when flagged, and an unlisted id stays false because e is null.
  if (wholeOK && e && e->Kind != "app") whole = e->Learned || e->Whole;
  return SessionRules{std::move(*g), whole};
}

std::vector<std::string> launcherAlong(std::string_view id, std::span<const apitypes::GameSummary> catalog) {
  std::vector<std::string> out;
  const apitypes::GameSummary* e = findEntry(id, catalog);
  if (!e) return out;
  // Follows the table's order, not the game's: a game with an "ea" store and the "ubisoft"
  // launcher gets the Ubisoft names first.
  for (const auto& l : alongLaunchers()) {
    if (e->Stores.contains(std::string(l.store)) || e->Launcher == l.store)
      out.insert(out.end(), l.names.begin(), l.names.end());
  }
  return out;
}

std::vector<std::string> sessionProcs(const rules::Game& g, std::string_view saved) {
  std::vector<std::string> procs;
  // An empty "windows" list counts as absent and falls through to the learned names.
  if (auto it = g.Processes.find("windows"); it != g.Processes.end() && !it->second.empty()) procs = it->second;
  else if (auto jt = g.Processes.find("learned"); jt != g.Processes.end()) procs = jt->second;
  if (!saved.empty() &&
      std::none_of(procs.begin(), procs.end(), [&](const std::string& p) { return library::equalFold(p, saved); }))
    procs.emplace_back(saved);
  return procs;
}

std::vector<std::string> wholePrograms(bool whole, std::string_view id, std::span<const std::string> procs,
                                       std::span<const apitypes::GameSummary> catalog,
                                       std::span<const std::string> asked) {
  std::vector<std::string> programs;
  if (whole) {
    programs.assign(procs.begin(), procs.end());
    for (auto& l : launcherAlong(id, catalog)) programs.push_back(std::move(l));
  }
  // Compares with the growing list, so repeats inside asked drop out too: "tool.exe" then
  // "Tool.exe" leaves "tool.exe".
  for (const auto& p : asked)
    if (std::none_of(programs.begin(), programs.end(), [&](const std::string& q) { return library::equalFold(p, q); }))
      programs.push_back(p);
  return programs;
}

std::vector<std::string> pickRegions(std::span<const rules::Region> regions,
                                     const std::vector<RegionForecast>* forecast, std::string_view requested) {
  // A named region is returned without a look at regions or forecast, so an unknown id passes
  // through.
  if (!requested.empty() && requested != "auto") return {std::string(requested)};
  struct Cand {
    std::string id;
    double via = std::numeric_limits<double>::max();
    bool ok = false;
  };
  std::vector<Cand> cands;
  for (const auto& r : regions) {
    Cand c{r.ID};
    if (forecast) {
      // The loop runs on after a match, so the last error-free entry sets via: 10 and then 50 for
      // one id gives 50.
      for (const auto& f : *forecast) {
        if (f.ID == c.id && f.Error.empty()) {
          c.ok = true;
          c.via = f.Via;
        }
      }
    }
    if (!forecast || c.ok) cands.push_back(std::move(c));
  }
  // Without a forecast every via is the same maximum, and the stable sort then keeps the rules'
  // order.
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.via < b.via; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cands.size() && i < kMaxRegions; ++i) out.push_back(std::move(cands[i].id));
  return out;
}

std::vector<Prefix> regionLock(const rules::Game& g, std::string_view chosen) {
  const rules::Region* mine = g.Region(chosen);
  if (!mine) return {};
  std::vector<Prefix> block;
  if (!g.Network.empty()) {
    block = g.Network;
  } else {
    for (const auto& r : g.Regions) {
      if (&r == mine) continue;
      for (const auto& p : r.CIDRs) {
        // One wide prefix cancels the whole block, not just itself: a /16 in IPv4 returns nothing,
        // while a /25 is accepted. The chosen region is skipped above, so its own width does not
        // matter.
        if (p.Bits() < (p.Addr().Is4() ? 24 : 48)) return {};
        block.push_back(p);
      }
    }
  }
  // Subtracting keeps addresses the chosen region shares with others reachable.
  return rules::Subtract(block, mine->CIDRs);
}

std::vector<std::string> cleanApps(std::string_view game, std::span<const std::string> apps) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& a : apps) {
    // Stops at 15 apps, one below the budget of 16, which leaves a place for the game.
    if (out.size() == kTargetBudget - 1) break;
    if (a.empty() || a == game || !seen.insert(a).second) continue;
    out.push_back(a);
  }
  return out;
}

TargetPlan planTargets(const TargetInput& in, std::size_t budget) {
  const std::size_t lead = in.lead ? 1 : 0;
  // One place stays for a region whoever else asks: the apps get at most what
  // is left after the programs' target and that one region.
  const std::size_t room = budget > lead + 1 ? budget - lead - 1 : 0;
  // With budget 16, a lead, 3 regions, 15 apps and 3 extras: room is 14, k 14, h 1, r 1 and x 0,
  // so the apps crowd out two regions and the extras. With no apps and 20 regions, h is 15 and r
  // 15.
  const std::size_t k = std::min(room, in.apps.size());
  const std::size_t h = budget > lead + k ? budget - lead - k : 0;
  const std::size_t r = std::max<std::size_t>(1, std::min(h, in.regions.size()));
  const std::size_t x = h > r ? std::min(h - r, in.extra.size()) : 0;

  TargetPlan plan;
  if (in.lead) plan.apps.push_back({std::string(kProgramsGame), std::string(kSplitRegion), in.city});
  // r is at least 1 even for an empty region list; the second test keeps the index in range.
  for (std::size_t i = 0; i < r && i < in.regions.size(); ++i) {
    plan.apps.push_back({in.game, in.regions[i], in.gameCity});
    plan.regions.push_back(in.regions[i]);
  }
  for (std::size_t i = 0; i < k; ++i) plan.apps.push_back({in.apps[i], "", ""});
  for (std::size_t i = 0; i < x; ++i) plan.apps.push_back(in.extra[i]);
  return plan;
}

}  // namespace velmo::desktop
