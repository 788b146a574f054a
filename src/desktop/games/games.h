// The service's catalogue as the program knows it, and what runs and is
// installed on the computer: the cached game list (`catalog`, 10 minutes),
// the per-game rules cache (`gameRules`), the games view and the running
// titles for the page (`Games`, `Running`), the look of a title (`lookOf`),
// a title's process names (`procsOf`), the running process names
// (`runningSet`) and the fixed tables of known programs and launchers.
//
// GameCatalog needs no App: it takes the API client, a clock, a logger, a
// process source and the installed-game scan. Its one lock guards only its
// caches, is never held across a request, a scan or a callback, and takes no
// other lock, so callers may hold their own locks around the cheap calls
// (`Forget`, `ForgetRules`) but must not hold them around `catalog`,
// `gameRules`, `Games` or `Running`, which may wait on the service.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "apitypes/catalog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "library/library.h"
#include "rules/game.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

// How long a fetched catalogue is used before it is fetched again.
inline constexpr Duration kCatalogFresh = std::chrono::minutes(10);
// The page's labels of the two fetches, for the failure text.
inline constexpr std::string_view kCatalogLabel = texts::kCatalogLabel;
inline constexpr std::string_view kRulesLabel = texts::kRulesLabel;

// ---- fixed tables ----

// The look of a title: a label of at most five characters, a colour
// "#RRGGBB" and the maker's name (empty outside the fixed table).
struct TitleLook {
  std::string Short;
  std::string Hue;
  std::string Owner;
  friend bool operator==(const TitleLook&, const TitleLook&) = default;
};
TitleLook lookOf(std::string_view id, std::string_view name);

// A known program that the main screen offers and resolves by id.
struct KnownProgram {
  std::string ID;    // unique
  std::string Kind;  // "chat", "web" or "launcher"
  std::string Name;
  std::string Short;
  std::string Hue;
  std::string What;  // the line under the name
  std::vector<std::string> Exes;
  bool Far = false;  // routed only through an exit abroad
};
const std::vector<KnownProgram>& knownPrograms();

// The stores' launchers: "steam", "epic", "riot", "gog", "ubisoft",
// "battlenet", "ea".
const std::vector<std::string>& launcherOrder();
// Store id -> the launcher's executables; empty for an unknown store.
const std::vector<std::string>& launcherProcs(std::string_view store);
// Store id -> the launcher's title; empty for an unknown store.
std::string_view launcherTitles(std::string_view store);

// The catalogue's app of a launcher: the first entry of kind "app" whose
// `launcher` is the store or one of whose process names is one of the
// launcher's executables (without regard to case); empty when none.
std::string launcherApp(std::string_view store, const std::vector<apitypes::GameSummary>& catalog);

// Catalogue game id -> the executable the user picked for it.
using Picks = std::map<std::string, std::string>;

// An entry's process names: its "windows" list, else its "learned" list, else
// the one name picked for its id, else none.
std::vector<std::string> procsOf(const apitypes::GameSummary& entry, const Picks* picks);

// The text after the last "/" or "\".
std::string exeName(std::string_view path);

// ---- running processes ----

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // The names all processes answer to (`processNames`).
  virtual Result<std::vector<std::string>> Names() = 0;
};
// This system's process table through procnet::CommandTree (/proc on Linux,
// a Toolhelp snapshot on Windows): a process by each of its names.
std::shared_ptr<ProcessSource> NewProcessSource();

// Lower-cased process names; a failed listing gives an empty set.
std::set<std::string> runningSet(ProcessSource& procs);

// ---- the page's views ----

struct RegionView {
  std::string ID, Name;
  bool InSetting = false;  // the game's settings-file hint has a value for it
};

struct GameView {
  std::string ID, Name, Short, Hue, Owner;
  std::string Kind;  // "game" when the catalogue gives none
  std::vector<std::string> Aliases;
  std::vector<std::string> Procs;
  std::vector<RegionView> Regions;
  std::string Store;     // of the installed copy
  std::string Launcher;  // the store, else the catalogue's only store
  bool Installed = false, Running = false, Learned = false, Catalog = false;
  std::string Icon;  // picture version
  std::vector<std::string> Genres;
  bool OwnSetting = false;  // the game has a settings-file hint (gameHints(), hints.h)
};

// An installed game that matches no catalogue entry.
struct InstalledView {
  std::string Name, Store;
  std::string Exe;  // file name only
};

struct LauncherView {
  std::string ID, Name;
  std::int64_t Games = 0;
  std::vector<std::string> Procs;
  bool Running = false;
  std::string App;
};

// Its JSON (ToJSON) never has null lists where the page expects lists, and
// writes "<", ">" and "&" as \u escapes, so names from launcher files stay
// text wherever the answer lands.
struct GamesView {
  std::vector<GameView> Games;
  std::vector<InstalledView> Unruled;
  std::vector<LauncherView> Launchers;
  std::string LastGame;
};

// ---- the catalogue ----

struct CatalogOptions {
  std::shared_ptr<apiclient::Client> api;
  Clock* clock = nullptr;  // SystemClock() when null
  Logger log;
  std::shared_ptr<ProcessSource> procs;          // NewProcessSource() when null
  std::function<library::ScanResult()> scan;     // library::Scan() when empty
  // Turns a failed fetch into the page's failure form (the App's apiFail,
  // which also logs it); by default the label and the error.
  std::function<Error(const Error&, std::string_view label)> fail;
  // Told, after the cache has changed and outside its lock, the ids whose
  // rules a new catalogue dropped, so that their forecasts go too.
  std::function<void(const std::vector<std::string>&)> dropped;
};

class GameCatalog {
 public:
  using List = std::shared_ptr<const std::vector<apitypes::GameSummary>>;

  explicit GameCatalog(CatalogOptions opts);

  // The game list: the cached one while fresh, else fetched (15 s). When a
  // fetch fails and an older list is kept, that list is the answer, without
  // error, and the next call tries again. One fetch runs at a time: while it
  // runs, callers get the kept list at once, or, with none kept, wait for
  // that fetch's outcome.
  Result<List> catalog(const ContextPtr& ctx);
  // A game's rules: cached until a catalogue shows another version; else
  // fetched (15 s) and cached.
  Result<rules::Game> gameRules(const ContextPtr& ctx, const std::string& id);
  // The kept list as it stands, without fetching (null when none), and
  // whether it is still fresh.
  std::pair<List, bool> cached();
  // The next catalog call fetches afresh (a game was learned).
  void Forget();
  void ForgetRules(const std::string& id);
  // Keeps newer rules of a game that a session grew; gameRules gives them.
  void KeepRules(const rules::Game& g);

  // The page's games view; fails when no catalogue can be had.
  Result<GamesView> Games(const ContextPtr& ctx, const Picks& picks, const std::string& lastGame);
  // The ids of the catalogue's running titles, in catalogue order; empty
  // without a catalogue.
  std::vector<std::string> Running(const ContextPtr& ctx, const Picks& picks);
  std::set<std::string> runningSet();

 private:
  Error failed(const Error& e, std::string_view label) const;

  CatalogOptions opts_;
  Clock& clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  List games_;
  MonoTime gamesAt_{};
  bool fetching_ = false;
  std::uint64_t round_ = 0;       // fetches ended so far
  std::optional<Error> lastFail_;  // of the last ended fetch, when it failed
  bool lastOwnEnd_ = false;        // that fetch ended because its caller's context did
  std::map<std::string, rules::Game> rules_;
};

}  // namespace velmo::desktop

namespace velmo {
template <>
std::string ToJSON<desktop::GamesView>(const desktop::GamesView& v);
}
