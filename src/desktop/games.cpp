/*
 * Builds the desktop's view of games from fixed tables of looks and launchers, the catalogue
 * fetched through the API, a scan of installed games and the running processes. GameCatalog keeps
 * one shared list: a single caller fetches it while others wait or take the older one. Rules are
 * kept by id until a new list shows another version. Games() joins all sources and sorts the
 * result, Running() needs no scan, and ToJSON writes the view. mu_ guards the list, the fetch
 * state and the rules, and is released during requests and the owner's callbacks.
 */
#include "desktop/games.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/hints.h"
#include "library/unicode.h"

namespace velmo::desktop {
namespace {

// std::less<> lets lookOf search with a string_view without building a string first.
const std::map<std::string, TitleLook, std::less<>>& knownLooks() {
  static const std::map<std::string, TitleLook, std::less<>> t = {
      {"cs2", {"CS2", "#F5C542", "Valve"}},     {"dota2", {"DOTA", "#E0452F", "Valve"}},
      {"valorant", {"VAL", "#FF4F6E", "Riot"}}, {"deadlock", {"DL", "#A7B58C", "Valve"}},
      {"lol", {"LOL", "#C8AA6E", "Riot"}},      {"discord", {"DC", "#7C8CFF", "Discord"}},
  };
  return t;
}

// lookOf picks from these by a hash modulo the count, so adding, removing or reordering colours
// repaints the titles that knownLooks lacks.
constexpr std::array<const char*, 9> kHuePalette = {"#F5C542", "#E0452F", "#FF4F6E", "#7C8CFF", "#A7B58C",
                                                    "#D14B3B", "#8E7CF0", "#5AB0E8", "#C8703A"};

// Used by both launchers() and knownPrograms(), which copy it on their first call. Neither may be
// called from another file's static initialiser, when this vector may not exist yet.
const std::vector<std::string> kUbisoftExes = {"upc.exe", "UbisoftConnect.exe", "UbisoftGameLauncher.exe",
                                               "UbisoftGameLauncher64.exe", "UplayWebCore.exe"};

struct Launcher {
  std::string id, title;
  std::vector<std::string> procs;
};
// The order of the rows is the order in which Games() lists the launchers, by way of
// launcherOrder().
const std::vector<Launcher>& launchers() {
  static const std::vector<Launcher> t = {
      {"steam", "Steam", {"steam.exe"}},
      {"epic", "Epic Games", {"EpicGamesLauncher.exe"}},
      {"riot", "Riot", {"RiotClientServices.exe"}},
      {"gog", "GOG", {"GalaxyClient.exe"}},
      {"ubisoft", "Ubisoft Connect", kUbisoftExes},
      {"battlenet", "Battle.net", {"Battle.net.exe"}},
      {"ea", "EA app", {"EADesktop.exe"}},
  };
  return t;
}

// The pointer leads into the static table and stays valid; it is null for an unknown id.
const Launcher* launcherOf(std::string_view id) {
  for (const auto& l : launchers())
    if (l.id == id) return &l;
  return nullptr;
}

// The UTF-8 characters of s, each as its own text.
std::vector<std::string> Chars(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    // The lead byte gives the length: 0xD0 starts a two-byte letter. A stray continuation byte
    // counts as one character, and one cut off at the end takes the bytes that are left, so the
    // loop moves on over malformed text too.
    std::size_t n = 1;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) n = 4;
    else if (b >= 0xE0) n = 3;
    else if (b >= 0xC0) n = 2;
    n = std::min(n, s.size() - i);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// 32-bit FNV-1a; the multiplication wraps on purpose. Unlike std::hash its result is fixed, so an
// id keeps its colour across runs and builds.
std::uint32_t FNV1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// running must already be in lower case, as runningSet() makes it; just the names are lowered
// here.
bool AnyRunning(const std::vector<std::string>& names, const std::set<std::string>& running) {
  for (const auto& n : names)
    if (running.contains(library::lowerUTF8(n))) return true;
  return false;
}

}  // namespace

// ---- tables ----

TitleLook lookOf(std::string_view id, std::string_view name) {
  if (auto it = knownLooks().find(id); it != knownLooks().end()) return it->second;
  TitleLook look;
  auto words = Fields(name);
  std::string label;
  // A name of one word or none is labelled by its id, a longer one by the first letters of up to
  // four words: "Apex Legends" gives "AL".
  if (words.size() < 2) {
    label = library::upperUTF8(id);
  } else {
    for (std::size_t i = 0; i < words.size() && i < 4; ++i) label += library::upperUTF8(Chars(words[i]).front());
  }
  // Cut to five characters, not bytes, so a Cyrillic letter is never split: the id "overwatch"
  // ends as "OVERW".
  auto chars = Chars(label);
  if (chars.size() > 5) {
    label.clear();
    for (std::size_t i = 0; i < 5; ++i) label += chars[i];
  }
  look.Short = label;
  // For the id "a" the hash is 3826002220, which modulo 9 is 7, so the hue is "#5AB0E8".
  look.Hue = kHuePalette[FNV1a(id) % kHuePalette.size()];
  return look;
}

// Rows are filled by position and must follow program's field order. Their ids carry a prefix:
// launcherProcs() knows "steam", not "launcher-steam".
const std::vector<program>& knownPrograms() {
  static const std::vector<program> t = [] {
    const std::string store = "вход, друзья и магазин";
    return std::vector<program>{
        {"chat-teamspeak", "chat", "TeamSpeak 3", "TS", "#5AB0E8", "голос", {"ts3client_win64.exe", "ts3client_win32.exe"}, false},
        {"web-chrome", "web", "Google Chrome", "CH", "#F2B233", "сайты", {"chrome.exe"}, true},
        {"web-edge", "web", "Microsoft Edge", "ED", "#2DB6A3", "сайты", {"msedge.exe"}, true},
        {"web-yandex", "web", "Яндекс Браузер", "ЯБ", "#FC3F1D", "сайты", {"browser.exe"}, true},
        {"web-opera", "web", "Opera GX", "GX", "#FA1E4E", "сайты", {"opera.exe"}, true},
        {"web-firefox", "web", "Firefox", "FF", "#FF7139", "сайты", {"firefox.exe"}, true},
        {"web-brave", "web", "Brave", "BR", "#FB542B", "сайты", {"brave.exe"}, true},
        {"launcher-steam", "launcher", "Steam", "ST", "#4C7FB0", store, {"steam.exe"}, false},
        {"launcher-epic", "launcher", "Epic Games", "EG", "#9AA0A8", store, {"EpicGamesLauncher.exe"}, false},
        {"launcher-ubisoft", "launcher", "Ubisoft Connect", "UC", "#3D6FE0", store, kUbisoftExes, false},
        {"launcher-ea", "launcher", "EA app", "EA", "#F0533F", store, {"EADesktop.exe"}, false},
        {"launcher-battlenet", "launcher", "Battle.net", "BN", "#148EFF", store, {"Battle.net.exe"}, false},
        {"launcher-riot", "launcher", "Riot Client", "RC", "#E8433E", store, {"RiotClientServices.exe"}, false},
        {"launcher-rockstar", "launcher", "Rockstar Games Launcher", "RG", "#F5A623", store, {"Launcher.exe", "RockstarService.exe"}, false},
        {"launcher-gog", "launcher", "GOG Galaxy", "GG", "#A45CD4", store, {"GalaxyClient.exe"}, false},
    };
  }();
  return t;
}

const std::vector<std::string>& launcherOrder() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> ids;
    for (const auto& l : launchers()) ids.push_back(l.id);
    return ids;
  }();
  return t;
}

// Returns a reference, so an unknown store gets a static empty list rather than a temporary.
const std::vector<std::string>& launcherProcs(std::string_view store) {
  static const std::vector<std::string> none;
  const Launcher* l = launcherOf(store);
  return l ? l->procs : none;
}

std::string_view launcherTitles(std::string_view store) {
  const Launcher* l = launcherOf(store);
  return l ? std::string_view(l->title) : std::string_view();
}

// The first app entry that fits wins, by its Launcher field or by a process name on any platform,
// compared without case. An unknown store has no process names, so Launcher alone can match it.
std::string launcherApp(std::string_view store, const std::vector<apitypes::GameSummary>& catalog) {
  const auto& exes = launcherProcs(store);
  for (const auto& e : catalog) {
    if (e.Kind != "app") continue;
    if (e.Launcher == store) return e.ID;
    for (const auto& [platform, names] : e.Processes)
      for (const auto& n : names)
        for (const auto& x : exes)
          if (library::lowerUTF8(n) == library::lowerUTF8(x)) return e.ID;
  }
  return "";
}

// The sources are not merged: the first non-empty one answers, "windows" before "learned" before
// the user's pick. An entry with an empty "windows" list thus falls through to the next, and picks
// may be null.
std::vector<std::string> procsOf(const apitypes::GameSummary& entry, const Picks* picks) {
  for (const char* platform : {"windows", "learned"})
    if (auto it = entry.Processes.find(platform); it != entry.Processes.end() && !it->second.empty()) return it->second;
  if (picks)
    if (auto it = picks->find(entry.ID); it != picks->end() && !it->second.empty()) return {it->second};
  return {};
}

// Cuts at either separator, so Windows paths work on every system: C:\Games\a.exe gives a.exe, and
// a bare name comes back whole.
std::string exeName(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::set<std::string> runningSet(ProcessSource& procs) {
  std::set<std::string> out;
  auto names = procs.Names();
  // When the processes cannot be listed, the set is empty and nothing counts as running.
  if (!names) return out;
  for (const auto& n : *names) out.insert(library::lowerUTF8(n));
  return out;
}

// ---- the catalogue ----

GameCatalog::GameCatalog(CatalogOptions opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : SystemClock()) {
  if (!opts_.procs) opts_.procs = NewProcessSource();
  if (!opts_.scan) opts_.scan = [] { return library::Scan(); };
}

Error GameCatalog::failed(const Error& e, std::string_view label) const {
  if (opts_.fail) return opts_.fail(e, label);
  return Error::Wrap(std::string(label), e);
}

// Never fetches: the list may be null or stale, and the flag tells whether it is still within
// kCatalogFresh.
std::pair<GameCatalog::List, bool> GameCatalog::cached() {
  std::lock_guard lock(mu_);
  return {games_, games_ && clock_.Now() - gamesAt_ < kCatalogFresh};
}

// Answers from a fresh list, else from the older one while somebody fetches, else waits for that
// fetch; a caller who finds no fetch running does it himself. The loop judges the state anew after
// each wait.
Result<GameCatalog::List> GameCatalog::catalog(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (games_ && clock_.Now() - gamesAt_ < kCatalogFresh) return games_;
    if (!fetching_) break;
    // A fetch runs: take the kept list, or wait for that fetch's end.
    if (games_) return games_;
    // Noted under the lock, so a fetch that ends before the wait begins is still noticed by its
    // changed round.
    const std::uint64_t round = round_;
    // The callback takes mu_ itself, so the lock is not held while it is registered or removed;
    // otherwise a callback running at that moment could block for good.
    lock.unlock();
    auto id = ctx->OnDone([this] {
      // Taking the lock first keeps the notice from falling between the waiter's check of ctx and
      // its going to sleep.
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    lock.lock();
    cv_.wait(lock, [&] { return round_ != round || ctx->Done(); });
    lock.unlock();
    ctx->RemoveOnDone(id);
    lock.lock();
    // An unchanged round means that this caller's own context ended the wait. If the fetch ended
    // as well, its result is used.
    if (round_ == round) {
      lock.unlock();
      return Fail(failed(ctx->Err(), kCatalogLabel));
    }
    // A fetch that failed only because its own caller's context ended is
    // tried again here; any other failure is this caller's answer too.
    if (!games_ && lastFail_ && !lastOwnEnd_) {
      // Copied while locked, because a later fetch may overwrite lastFail_ once the lock is gone.
      Error e = *lastFail_;
      lock.unlock();
      return Fail(failed(e, kCatalogLabel));
    }
  }
  // Set under the same lock that found it false, so one caller at a time fetches. No return may
  // come between here and its reset below, or later callers would wait for a fetch that never
  // ends.
  fetching_ = true;
  lock.unlock();

  auto [fctx, cancel] = Context::WithTimeout(ctx, apiclient::kRequestTimeout);
  auto got = opts_.api->Library(*fctx);
  cancel();

  std::vector<std::string> dropped;
  List answer;
  {
    std::lock_guard g(mu_);
    fetching_ = false;
    // Advanced after a failure too, since waiters recognise the end of a fetch by it.
    ++round_;
    cv_.notify_all();
    if (!got) {
      lastFail_ = got.error();
      // Asks ctx, not fctx: running into the request's own time limit is a failure for the waiters
      // too, while the end of this caller's context lets them try for themselves.
      lastOwnEnd_ = ctx->Done();
      // The older list; the fetch time stays, so the next call tries again.
      if (games_) return games_;
    } else {
      lastFail_.reset();
      // A new list replaces the old one instead of changing it, so callers who still hold the old
      // one can read it without the lock.
      games_ = std::make_shared<const std::vector<apitypes::GameSummary>>(std::move(*got));
      gamesAt_ = clock_.Now();
      for (const auto& e : *games_) {
        auto it = rules_.find(e.ID);
        // Rules kept at version 3 are dropped when the list says 4. Rules whose id the new list
        // lacks stay.
        if (it != rules_.end() && it->second.Version != e.Version) {
          rules_.erase(it);
          dropped.push_back(e.ID);
        }
      }
      answer = games_;
    }
  }
  // Formatted outside the lock: the owner's failure function may log or
  // take locks of its own.
  if (!got) return Fail(failed(got.error(), kCatalogLabel));
  if (!dropped.empty() && opts_.dropped) opts_.dropped(dropped);
  return answer;
}

// Kept rules are returned without asking. Two callers who both miss the same id each send a
// request, and the later answer is the one kept.
Result<rules::Game> GameCatalog::gameRules(const ContextPtr& ctx, const std::string& id) {
  {
    std::lock_guard g(mu_);
    if (auto it = rules_.find(id); it != rules_.end()) return it->second;
  }
  auto [fctx, cancel] = Context::WithTimeout(ctx, apiclient::kRequestTimeout);
  auto got = opts_.api->Rules(*fctx, id, 0);
  cancel();
  if (!got) return Fail(failed(got.error(), kRulesLabel));
  if (!*got) return Fail(failed(Error(Errc::Protocol, "no rules in the answer"), kRulesLabel));
  std::lock_guard g(mu_);
  // The copy for the cache must come before the move that hands the rules to the caller.
  rules_[id] = **got;
  return std::move(**got);
}

// Leaves the rules alone. gamesAt_ needs no reset, as each freshness test looks at games_ first; a
// fetch already running will still store its list.
void GameCatalog::Forget() {
  std::lock_guard g(mu_);
  games_.reset();
}

void GameCatalog::ForgetRules(const std::string& id) {
  std::lock_guard g(mu_);
  rules_.erase(id);
}

// Stores rules obtained elsewhere, replacing older ones; the next fetched list drops them if its
// version differs.
void GameCatalog::KeepRules(const rules::Game& game) {
  std::lock_guard g(mu_);
  rules_[game.ID] = game;
}

// The qualified name is needed: inside the class, runningSet means this method, which hides the
// free function.
std::set<std::string> GameCatalog::runningSet() { return desktop::runningSet(*opts_.procs); }

Result<GamesView> GameCatalog::Games(const ContextPtr& ctx, const Picks& picks, const std::string& lastGame) {
  auto list = catalog(ctx);
  if (!list) return Fail(list.error());
  // list shares ownership, so cat stays valid even if Forget() or a new fetch replaces the kept
  // list meanwhile.
  const auto& cat = **list;

  library::ScanResult scan = opts_.scan();
  // A store that cannot be read is logged, and the games found elsewhere are still shown.
  for (const auto& [store, err] : scan.Errors) opts_.log.Warn("launcher library", {{"store", store}, {"error", err}});
  const std::set<std::string> running = runningSet();
  auto matches = library::MatchRules(scan.Games, cat);

  GamesView view;
  std::map<std::string, std::int64_t> counts;  // store -> installed games
  // Points into matches, which must stay unchanged while this is used. With one game installed
  // from two stores, both counts rise and the later match gives the card its store.
  std::map<std::string, const library::Match*> filed;
  for (const auto& m : matches) {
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
      const bool in = h && h->values.contains(r.ID) && !h->values.at(r.ID).empty();
      g.Regions.push_back(RegionView{.ID = r.ID, .Name = r.Name, .InSetting = in});
    }
    if (auto it = filed.find(e.ID); it != filed.end()) {
      g.Installed = true;
      g.Store = it->second->Game.Store;
    }
    g.Launcher = g.Store;
    // A game not installed gets a launcher just when the catalogue names a single store for it;
    // with two or more the choice stays open.
    if (g.Launcher.empty() && e.Stores.size() == 1) g.Launcher = e.Stores.begin()->first;
    g.Running = AnyRunning(g.Procs, running);
    g.Learned = e.Learned;
    g.Catalog = e.Catalog;
    g.Icon = e.Icon;
    g.Genres = e.Genres;
    view.Games.push_back(std::move(g));
  }
  // Running games first, then installed ones, then the rest; the stable sort keeps the catalogue's
  // order within each group.
  std::stable_sort(view.Games.begin(), view.Games.end(), [](const GameView& a, const GameView& b) {
    if (a.Running != b.Running) return a.Running;
    return a.Installed && !b.Installed;
  });

  for (const auto& id : launcherOrder()) {
    const auto& procs = launcherProcs(id);
    bool on = AnyRunning(procs, running);
    std::int64_t n = counts.contains(id) ? counts[id] : 0;
    // A launcher is listed when it runs or has at least one installed game, with or without a
    // rule.
    if (!on && n == 0) continue;
    view.Launchers.push_back(LauncherView{.ID = id, .Name = std::string(launcherTitles(id)), .Games = n, .Procs = procs,
                                          .Running = on, .App = launcherApp(id, cat)});
  }
  view.LastGame = lastGame;
  return view;
}

std::vector<std::string> GameCatalog::Running(const ContextPtr& ctx, const Picks& picks) {
  std::vector<std::string> out;
  auto list = catalog(ctx);
  // A failed catalogue gives the same empty answer as no running game; the error is not passed on.
  if (!list) return out;
  const std::set<std::string> running = runningSet();
  for (const auto& e : **list)
    if (AnyRunning(procsOf(e, &picks), running)) out.push_back(e.ID);
  return out;
}

// ---- JSON of the views ----

template <class IO>
void Visit(IO& io, RegionView& r) {
  io("id", r.ID);
  io("name", r.Name);
  io("in_setting", r.InSetting, json::kOmitEmpty);
}

// Fields marked O are left out when empty, the others are written each time; the names are what
// readers of the JSON depend on.
template <class IO>
void Visit(IO& io, GameView& r) {
  constexpr int O = json::kOmitEmpty;
  io("id", r.ID);
  io("name", r.Name);
  io("short", r.Short);
  io("hue", r.Hue);
  io("owner", r.Owner);
  io("kind", r.Kind);
  io("aliases", r.Aliases);
  io("procs", r.Procs);
  io("regions", r.Regions);
  io("store", r.Store, O);
  io("launcher", r.Launcher, O);
  io("installed", r.Installed);
  io("running", r.Running);
  io("learned", r.Learned);
  io("catalog", r.Catalog);
  io("icon", r.Icon, O);
  io("genres", r.Genres);
  io("own_setting", r.OwnSetting, O);
}

template <class IO>
void Visit(IO& io, InstalledView& r) {
  io("name", r.Name);
  io("store", r.Store);
  io("exe", r.Exe, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, LauncherView& r) {
  io("id", r.ID);
  io("name", r.Name);
  io("games", r.Games);
  io("procs", r.Procs);
  io("running", r.Running);
  io("app", r.App, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, GamesView& r) {
  io("games", r.Games);
  io("unruled", r.Unruled);
  io("launchers", r.Launchers);
  io("last_game", r.LastGame, json::kOmitEmpty);
}

}  // namespace velmo::desktop

namespace velmo {

template <>
std::string ToJSON<desktop::GamesView>(const desktop::GamesView& v) {
  json::Json j = json::Encode(v);
  // Lists encoded as null become [], so a reader can walk them without a test; aliases and procs
  // stay as encoded.
  auto list = [](json::Json& x) {
    if (x.is_null()) x = json::Json::array();
  };
  list(j["games"]);
  list(j["unruled"]);
  list(j["launchers"]);
  for (auto& g : j["games"]) {
    list(g["regions"]);
    list(g["genres"]);
  }
  // "<", ">" and "&" only occur inside JSON strings, where their escapes mean
  // the same text.
  std::string text = json::Dump(j), out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

}  // namespace velmo
