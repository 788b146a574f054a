// The decisions a live session takes before it asks the service for a
// connection: the rules a game gets and whether it is routed whole, the
// launchers that go along with it, the processes it watches and the programs
// it routes whole, the regions to ask for, the prefixes to
// block for one chosen region and the targets of the connect request. All of
// them are pure functions of their inputs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/catalog.h"
#include "apitypes/connect.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "desktop/live/region_city.h"
#include "rules/game.h"

namespace velmo::desktop {

// The pseudo-game of the main screen's session of programs, and the one
// region of every session that routes programs whole.
inline constexpr std::string_view kProgramsGame = "programs";
inline constexpr std::string_view kSplitRegion = "split";

struct SessionRules {
  rules::Game rules;
  bool whole = false;  // the game's programs go through the tunnel whole
};

// Rules of a game by id, failing as the page should see it.
using GameRulesFn = std::function<Result<rules::Game>(std::string_view id)>;

// The rules a session of this game uses. `catalog` is the service's game list
// (empty when it could not be read); `wholeOK` the whole-games setting.
// A listed game without server rules fails "not_learned" unless whole games
// are allowed; other games take their rules from gameRules, whose failure is
// passed on unchanged.
Result<SessionRules> sessionRules(std::string_view id, std::span<const apitypes::GameSummary> catalog, bool wholeOK,
                                  const GameRulesFn& gameRules);

// Process names of the launchers that are routed along with this catalogue
// game (the store's own launcher for a game sold or started through it);
// empty for a game not in the catalogue.
std::vector<std::string> launcherAlong(std::string_view id, std::span<const apitypes::GameSummary> catalog);

// The process names a session of this game watches: the rules' Windows
// names, or without them the learned ones, then `saved` (the name the user
// gave for the game; "" for none) unless it is among them, case aside.
std::vector<std::string> sessionProcs(const rules::Game& g, std::string_view saved);

// The programs a session routes whole: for a whole-routed game its processes
// and the launchers along with it, then each of `asked` not among them yet,
// case aside.
std::vector<std::string> wholePrograms(bool whole, std::string_view id, std::span<const std::string> procs,
                                       std::span<const apitypes::GameSummary> catalog,
                                       std::span<const std::string> asked);

// What the region choice reads of a forecast's region.
struct RegionForecast {
  std::string ID;
  double Via = 0;     // ms through the service
  std::string Error;  // non-empty: no forecast
};

inline constexpr std::size_t kMaxRegions = 16;

// The regions to ask for: the requested one as it stands, or for "" and
// "auto" the regions with a forecast, fastest first (ties in the rules'
// order), or without a forecast all of them in the rules' order; at most
// kMaxRegions.
std::vector<std::string> pickRegions(std::span<const rules::Region> regions,
                                     const std::vector<RegionForecast>* forecast, std::string_view requested);

// The prefixes to block when only region `chosen` is asked for: the game's
// network list, or the other regions' prefixes, less the chosen region's.
// Nothing when the region is unknown or another region holds a prefix wider
// than /24 (IPv4) or /48 (IPv6).
std::vector<Prefix> regionLock(const rules::Game& g, std::string_view chosen);


// The apps taken along: without empty ids, the game's own id and repeats;
// at most one fewer than kTargetBudget.
std::vector<std::string> cleanApps(std::string_view game, std::span<const std::string> apps);

inline constexpr std::size_t kTargetBudget = 16;
inline constexpr std::size_t kRetryBudget = 4;  // after "too_many_apps"

struct TargetInput {
  std::string game;
  std::vector<std::string> regions;  // picked, at least one
  std::vector<std::string> apps;     // cleaned
  std::vector<apitypes::AppTarget> extra;
  bool lead = false;     // the programs' target goes first
  std::string city;      // exit city of the programs' target
  std::string gameCity;  // exit city of the game's targets
};

struct TargetPlan {
  std::vector<apitypes::AppTarget> apps;  // in the request's order
  std::vector<std::string> regions;       // the regions that got a target
};

// The connect request's targets within a budget: the programs' target when
// they lead, the regions (at least one), the apps (at most one fewer than the
// budget leaves), then the extra targets. Never more than `budget` targets.
TargetPlan planTargets(const TargetInput& in, std::size_t budget);

}  // namespace velmo::desktop
