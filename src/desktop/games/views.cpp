// The page's games view and the running titles.
#include "desktop/games/games.h"

#include <algorithm>

#include "desktop/live/watchers/hints.h"
#include "library/unicode.h"

namespace velmo::desktop {
namespace {

// Lowers only the names; the running set must already be lower case, as runningSet makes it.
bool AnyRunning(const std::vector<std::string>& names, const std::set<std::string>& running) {
  for (const auto& n : names)
    if (running.contains(library::lowerUTF8(n))) return true;
  return false;
}

}  // namespace

// If the process list cannot be read the set is empty, so callers see nothing running instead of
// an error.
std::set<std::string> runningSet(ProcessSource& procs) {
  std::set<std::string> out;
  auto names = procs.Names();
  if (!names) return out;
  for (const auto& n : *names) out.insert(library::lowerUTF8(n));
  return out;
}

// The desktop:: qualifier is needed: a bare runningSet would find this member, not the free
// function.
std::set<std::string> GameCatalog::runningSet() { return desktop::runningSet(*opts_.procs); }

// Only a catalogue failure fails the call; a launcher library that cannot be read is logged and
// the rest is still shown.
Result<GamesView> GameCatalog::Games(const ContextPtr& ctx, const Picks& picks, const std::string& lastGame) {
  auto list = catalog(ctx);
  if (!list) return Fail(list.error());
  const auto& cat = **list;

  library::ScanResult scan = opts_.scan();
  for (const auto& [store, err] : scan.Errors) opts_.log.Warn("launcher library", {{"store", store}, {"error", err}});
  const std::set<std::string> running = runningSet();
  auto matches = library::MatchRules(scan.Games, cat);

  GamesView view;
  std::map<std::string, std::int64_t> counts;  // store -> installed games
  // Holds pointers into matches, which must not change while this map is in use.
  std::map<std::string, const library::Match*> filed;
  for (const auto& m : matches) {
    // Counts every installed game, with or without a rule. If two installs match one rule, both
    // count but the later one supplies the entry's store.
    ++counts[m.Game.Store];
    if (!m.Rule.empty())
      filed[m.Rule] = &m;
    else
      view.Unruled.push_back(InstalledView{.Name = m.Game.Name, .Store = m.Game.Store, .Exe = exeName(m.Game.Exe)});
  }

  for (const auto& e : cat) {
    TitleLook look = lookOf(e.ID, e.Name);
    GameView g{.ID = e.ID, .Name = e.Name, .Short = look.Short, .Hue = look.Hue, .Owner = look.Owner,
               .Kind = e.Kind.empty() ? "game" : e.Kind, .Aliases = e.Aliases, .Procs = procsOf(e, &picks)};
    // A game that keeps its region in a settings file of its own is marked,
    // and so is each of its regions that the file can be set to.
    const auto hint = gameHints().find(e.ID);
    const GameHint* h = hint == gameHints().end() ? nullptr : &hint->second;
    g.OwnSetting = h != nullptr;
    for (const auto& r : e.Regions) {
      // The region must be listed in the hint with a non-empty value; a listed but empty one is
      // not marked.
      const bool in = h && h->values.contains(r.ID) && !h->values.at(r.ID).empty();
      g.Regions.push_back(RegionView{.ID = r.ID, .Name = r.Name, .InSetting = in});
    }
    if (auto it = filed.find(e.ID); it != filed.end()) {
      g.Installed = true;
      g.Store = it->second->Game.Store;
    }
    g.Launcher = g.Store;
    // A title that is not installed gets a launcher only if the catalogue names exactly one store;
    // with several, none is chosen.
    if (g.Launcher.empty() && e.Stores.size() == 1) g.Launcher = e.Stores.begin()->first;
    g.Running = AnyRunning(g.Procs, running);
    g.Learned = e.Learned;
    g.Catalog = e.Catalog;
    g.Icon = e.Icon;
    g.Genres = e.Genres;
    view.Games.push_back(std::move(g));
  }
  // Running titles first, then installed ones; the stable sort keeps catalogue order among equals.
  // Given A installed, B running, C neither and D both, the order is D, B, A, C.
  std::stable_sort(view.Games.begin(), view.Games.end(), [](const GameView& a, const GameView& b) {
    if (a.Running != b.Running) return a.Running;
    return a.Installed && !b.Installed;
  });

  for (const auto& id : launcherOrder()) {
    const auto& procs = launcherProcs(id);
    bool on = AnyRunning(procs, running);
    std::int64_t n = counts.contains(id) ? counts[id] : 0;
    // A launcher is listed if it is running or has at least one installed game.
    if (!on && n == 0) continue;
    view.Launchers.push_back(LauncherView{.ID = id, .Name = std::string(launcherTitles(id)), .Games = n, .Procs = procs,
                                          .Running = on, .App = launcherApp(id, cat)});
  }
  view.LastGame = lastGame;
  return view;
}

// Lists ids in catalogue order without scanning the launcher libraries. A catalogue failure gives
// an empty list here, where Games returns the error.
std::vector<std::string> GameCatalog::Running(const ContextPtr& ctx, const Picks& picks) {
  std::vector<std::string> out;
  auto list = catalog(ctx);
  if (!list) return out;
  const std::set<std::string> running = runningSet();
  for (const auto& e : **list)
    if (AnyRunning(procsOf(e, &picks), running)) out.push_back(e.ID);
  return out;
}

}  // namespace velmo::desktop
