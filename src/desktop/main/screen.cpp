// The main screen's entries and its session plan.
#include "desktop/main/screen.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "desktop/core/osname.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

// Turns the saved main-screen entries into a plan for a session. mainItems copies the settings and
// the cached catalogue, resolve fills in an entry, and buildPlan folds the switched-on items into
// programs, a leading game and extra targets; the remaining plan functions compare plans, prepare
// a start or work out a refresh. App.mu guards the saved settings, and App.mainMu the fetch state
// and the names of moved games. The two locks are taken one after the other here, not nested.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool sameLower(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// A program's name from its file: without a final ".exe".
std::string withoutExe(std::string_view exe) {
  // The match is case-sensitive: "Game.exe" gives "Game", while "Game.EXE" stays whole.
  return std::string(exe.ends_with(".exe") ? exe.substr(0, exe.size() - 4) : exe);
}

// The result points into the list from knownPrograms(), so that list must outlive the call; an
// unknown id gives null.
const KnownProgram* knownProgram(std::string_view id) {
  for (const auto& p : knownPrograms())
    if (p.ID == id) return &p;
  return nullptr;
}

}  // namespace

bool farApp(std::string_view id) { return id == "discord" || id == "telegram"; }

bool exeOK(std::string_view exe, bool windows) {
  constexpr std::string_view ext = ".exe";
  // The limit covers the whole name: 81 + 4 = 85 characters, which on Windows leaves 81 before the
  // ending.
  constexpr std::size_t most = 81 + ext.size();
  std::string_view stem = exe;
  if (windows) {
    // At least one character must come before a lower-case ".exe".
    if (exe.size() < ext.size() + 1 || !exe.ends_with(ext)) return false;
    stem = exe.substr(0, exe.size() - ext.size());
  }
  // The empty check comes first because stem[0] is read right after it.
  if (stem.empty() || exe.size() > most || !alnum(stem[0])) return false;
  // Slashes, quotes and non-ASCII bytes fail here, so a path can't pass as a file name.
  for (char c : stem.substr(1))
    if (!alnum(c) && c != ' ' && c != '.' && c != '_' && c != '(' && c != ')' && c != '+' && c != '-') return false;
  return true;
}

bool exeOK(std::string_view exe) { return exeOK(exe, buildOS() == "windows"); }

// An unknown route gives an empty string, which buildPlan takes as no city chosen.
std::string cityOfRoute(std::string_view route) {
  if (route == "ams") return "Амстердам";
  if (route == "msk") return "Москва";
  return "";
}

// Lower-casing gives "Game.exe" and "game.exe" the same id, "proc-game.exe".
std::string procID(std::string_view exe) { return Cat("proc-", ToLower(exe)); }

// Tries the known programs first, then "proc-" ids, then the catalogue. A bad file name or an id
// missing from the catalogue gives nullopt.
std::optional<MainItem> resolve(const MainEntry& e, const std::vector<apitypes::GameSummary>& catalog, const Picks& picks) {
  MainItem it;
  it.entry = e;
  if (const KnownProgram* p = knownProgram(e.ID)) {
    it.Kind = p->Kind;
    it.Name = p->Name;
    it.Short = p->Short;
    it.Hue = p->Hue;
    it.What = p->What;
    it.Exes = p->Exes;
    it.Far = p->Far;
    it.Whole = true;
    return it;
  }
  if (e.ID.starts_with("proc-")) {
    if (!exeOK(e.Exe)) return std::nullopt;
    it.Name = e.Name.empty() ? withoutExe(e.Exe) : e.Name;
    TitleLook look = lookOf(e.ID, it.Name);
    it.Short = look.Short;
    it.Hue = look.Hue;
    it.Kind = "proc";
    it.What = texts::kProgramKind;
    it.Exes = {e.Exe};
    it.Whole = true;
    return it;
  }
  auto g = std::find_if(catalog.begin(), catalog.end(), [&](const apitypes::GameSummary& s) { return s.ID == e.ID; });
  if (g == catalog.end()) return std::nullopt;
  it.Game = g->ID;
  it.Name = g->Name;
  it.Icon = g->Icon;
  it.Exes = procsOf(*g, &picks);
  TitleLook look = lookOf(g->ID, g->Name);
  it.Short = look.Short;
  it.Hue = look.Hue;
  if (g->Kind == "app") {
    it.Kind = "chat";
    // buildPlan sends Ruled items by their game id and leaves their Exes out of the program list.
    it.Ruled = true;
    it.Far = farApp(g->ID);
    it.What = g->ID == "telegram" ? texts::kChatWhat : texts::kVoiceWhat;
  } else {
    it.Kind = "game";
  }
  return it;
}

// Programs lead the plan when there are any. With steam.exe and two chats on, game is "programs"
// and both chats are extras; with the chats alone, the first becomes the game and the second an
// extra.
MainPlan buildPlan(const std::vector<MainItem>& items) {
  MainPlan p;
  std::vector<const MainItem*> chats;
  bool far = false;
  std::string found;
  for (const auto& it : items) {
    if (!it.entry.On || it.Inert()) continue;
    if (it.Ruled) {
      chats.push_back(&it);
      continue;
    }
    for (const auto& exe : it.Exes) {
      // Names differing only in case count as one program, and the first spelling stays.
      bool have = std::any_of(p.programs.begin(), p.programs.end(), [&](const std::string& x) { return sameLower(x, exe); });
      if (!have) p.programs.push_back(exe);
    }
    // One far item settles the city wherever it stands in the list; otherwise the first entry with
    // a known route does, so "msk" before "ams" gives Москва.
    if (it.Far) far = true;
    else if (found.empty()) found = cityOfRoute(it.entry.Route);
  }
  p.city = far ? "Амстердам" : found;
  if (!p.programs.empty()) {
    p.programsFirst = true;
    p.game = "programs";
    p.names["programs"] = texts::kProgramsName;
  }
  // Chats wait until all items are read, since whether one may lead depends on there being no
  // programs.
  for (const MainItem* c : chats) {
    if (p.programs.empty() && p.game.empty()) {
      p.game = c->Game;
      p.gameCity = cityOfRoute(c->entry.Route);
      p.names[c->Game] = c->Name;
      continue;
    }
    apitypes::AppTarget t{.Game = c->Game, .Region = "", .ExitCity = cityOfRoute(c->entry.Route)};
    // Region is empty for all extras here, so a repeated game is dropped even if its city differs.
    bool dup = std::any_of(p.extra.begin(), p.extra.end(),
                           [&](const apitypes::AppTarget& x) { return x.Game == t.Game && x.Region == t.Region; });
    if (p.extra.size() < kMaxExtra && !dup) {
      p.extra.push_back(std::move(t));
      p.names[c->Game] = c->Name;
    }
  }
  return p;
}

// The exit city is part of the key, so moving a target to another city makes sameExtras report a
// change.
std::string extraKey(const apitypes::AppTarget& t) { return Cat(t.Game, "/", t.Region, "/", t.ExitCity); }

bool samePlan(const MainPlan& a, const MainPlan& b) {
  return a.game == b.game && a.programsFirst == b.programsFirst && a.city == b.city && a.gameCity == b.gameCity &&
         a.split() == b.split();
}

// Order counts: the same targets in another order are not equal.
bool sameExtras(const MainPlan& a, const MainPlan& b) {
  if (a.extra.size() != b.extra.size()) return false;
  for (std::size_t i = 0; i < a.extra.size(); ++i)
    if (extraKey(a.extra[i]) != extraKey(b.extra[i])) return false;
  return true;
}

// full is the list to end up with, kept the part of it that already runs unchanged. If programs
// and telegram via Москва run and the plan's extras are telegram via Амстердам and discord, full
// holds programs, telegram and discord, but kept just programs.
RefreshLists refreshLists(const std::vector<apitypes::AppTarget>& current, const MainPlan& plan,
                          std::string_view rulesID) {
  RefreshLists out;
  std::map<std::string, const apitypes::AppTarget*> index;
  for (const auto& t : current) index.emplace(Cat(t.Game, "/", t.Region), &t);
  for (const auto& t : current) {
    // The check for an empty rulesID stops it from matching a target whose Game is empty.
    bool own = t.Game == plan.game || t.Game == "programs" || (!rulesID.empty() && t.Game == rulesID);
    if (!own) continue;
    out.kept.push_back(t);
    out.full.push_back(t);
  }
  for (const auto& t : plan.extra) {
    // The session's own targets count towards the limit, so they can crowd out planned extras.
    if (out.full.size() >= kMaxExtra) break;
    out.full.push_back(t);
    auto it = index.find(Cat(t.Game, "/", t.Region));
    if (it != index.end() && it->second->ExitCity == t.ExitCity) out.kept.push_back(t);
  }
  return out;
}

MainStart startOf(const MainPlan& p) {
  MainStart o;
  o.game = p.game;
  o.programs = p.programs;
  o.programsFirst = p.programsFirst;
  // With programs in front, the start uses their shared city; otherwise the leading chat's own.
  o.city = p.programsFirst ? p.city : p.gameCity;
  o.gameCity = p.gameCity;
  o.extra = p.extra;
  o.names = p.names;
  return o;
}

// ---- resolving the saved list ----

Picks pickedProcs(App& a) {
  std::lock_guard lk(a.mu);
  return a.st.Set.GameProcs;
}

namespace {

// Several readers (the view's poll, the watcher, operation answers) may find
// the same saved game at once: only the call whose edit took an entry out
// names it, so each game is named once.
void dropGames(App& a, const std::vector<MainItem>& games) {
  std::vector<std::string> names;
  {
    std::lock_guard lk(a.mu);
    auto& list = a.st.Set.Main;
    // Matches by id against the list as it is now, since it may have changed after the items were
    // read.
    std::erase_if(list, [&](const MainEntry& e) {
      auto g = std::find_if(games.begin(), games.end(), [&](const MainItem& x) { return x.entry.ID == e.ID; });
      if (g == games.end()) return false;
      names.push_back(g->Name);
      return true;
    });
    // Another caller already removed these games, so there is nothing to save or announce.
    if (names.empty()) return;
    a.saveState();
  }
  {
    std::lock_guard lk(a.mainMu);
    for (auto& n : names) a.moved.push_back(std::move(n));
  }
  a.log.Info("main screen: games moved to «Играть»", {{"games", static_cast<std::int64_t>(names.size())}});
}

}  // namespace

namespace {

// Notes how a catalogue fetch ended: a failure (no fresh list after it)
// puts the next one off; App.mainMu held.
void noteCatalogFetch(App& a, MainState& m, bool fresh) {
  if (fresh) {
    m.catalogWait = Duration::zero();
    return;
  }
  // The first failure waits kCatalogRetry; each further one doubles the wait up to
  // kCatalogRetryMax. A fresh list resets it to zero, meaning no wait.
  m.catalogWait = m.catalogWait == Duration::zero() ? kCatalogRetry : std::min(m.catalogWait * 2, kCatalogRetryMax);
  m.catalogRetry = a.clock().Now() + m.catalogWait;
}

}  // namespace

// Starts a background fetch and returns without its result. The fetching flag, set under the lock,
// keeps later callers from starting a second one until the task clears it.
void refreshCatalog(App& a) {
  std::lock_guard lk(a.mainMu);
  MainState& m = mainOf(a);
  if (m.fetching || m.shut) return;
  if (m.catalogWait != Duration::zero() && a.clock().Now() < m.catalogRetry) return;
  m.fetching = true;
  App* self = &a;
  mainSpawn(m, [self, ctx = m.ops] {
    // Read before the fetch, so that catalogArrived is set just when a list appears where there
    // was none.
    const bool had = self->catalog->cached().first != nullptr;
    (void)self->catalog->catalog(ctx);
    const bool fresh = self->catalog->cached().second;
    // Locked after the fetch, so a slow one doesn't hold up other users of mainMu.
    std::lock_guard g(self->mainMu);
    MainState& st = mainOf(*self);
    st.fetching = false;
    noteCatalogFetch(*self, st, fresh);
    if (fresh && !had) st.catalogArrived = true;
  });
}

std::vector<MainItem> mainItems(App& a) {
  std::vector<apitypes::GameSummary> catalog;
  auto [list, fresh] = a.catalog->cached();
  if (list) catalog = *list;
  // A stale list is still used for this answer while a new one is fetched.
  if (!list || !fresh) refreshCatalog(a);
  std::vector<MainEntry> entries;
  Picks picks;
  {
    std::lock_guard lk(a.mu);
    entries = a.st.Set.Main;
    picks = a.st.Set.GameProcs;
  }
  std::vector<MainItem> out, games;
  for (const auto& e : entries) {
    auto it = resolve(e, catalog, picks);
    // The entry is left out of the answer but stays saved, so it can show up once the catalogue
    // has it.
    if (!it) continue;
    if (it->Kind == "game") games.push_back(std::move(*it));
    else out.push_back(std::move(*it));
  }
  // dropGames locks a.mu itself, so it must run after the block above has released it.
  if (!games.empty()) dropGames(a, games);
  return out;
}

// Not a pure read: through mainItems it may start a catalogue fetch and remove games from the
// saved list.
MainPlan mainPlanNow(App& a) { return buildPlan(mainItems(a)); }

}  // namespace velmo::desktop
