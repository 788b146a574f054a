// The fixed tables: the looks of titles, the known programs and the stores'
// launchers; and the names read off catalogue entries and paths.
#include "desktop/games/games.h"

#include <array>
#include <cstdint>

#include "base/strings.h"
#include "library/unicode.h"

namespace velmo::desktop {
namespace {

// The transparent std::less<> lets lookOf search with a string_view without building a string.
const std::map<std::string, TitleLook, std::less<>>& knownLooks() {
  static const std::map<std::string, TitleLook, std::less<>> t = {
      {"cs2", {"CS2", "#F5C542", "Valve"}},     {"dota2", {"DOTA", "#E0452F", "Valve"}},
      {"valorant", {"VAL", "#FF4F6E", "Riot"}}, {"deadlock", {"DL", "#A7B58C", "Valve"}},
      {"lol", {"LOL", "#C8AA6E", "Riot"}},      {"discord", {"DC", "#7C8CFF", "Discord"}},
  };
  return t;
}

constexpr std::array<const char*, 9> kHuePalette = {"#F5C542", "#E0452F", "#FF4F6E", "#7C8CFF", "#A7B58C",
                                                    "#D14B3B", "#8E7CF0", "#5AB0E8", "#C8703A"};

// Copied into launchers() and knownPrograms() when each is first called, so neither may be called
// before this file's globals are initialised.
const std::vector<std::string> kUbisoftExes = {"upc.exe", "UbisoftConnect.exe", "UbisoftGameLauncher.exe",
                                               "UbisoftGameLauncher64.exe", "UplayWebCore.exe"};

struct Launcher {
  std::string id, title;
  std::vector<std::string> procs;
};
// The row order matters: launcherOrder() copies it, and the page's launchers are listed in that
// order.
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

// The pointer is into the static table and stays valid; an unknown id gives nullptr, which callers
// must check.
const Launcher* launcherOf(std::string_view id) {
  for (const auto& l : launchers())
    if (l.id == id) return &l;
  return nullptr;
}

}  // namespace

// A known id takes its fixed look. Any other title gets a label made from its name or id and a
// colour picked by id, and its Owner is left unset.
TitleLook lookOf(std::string_view id, std::string_view name) {
  if (auto it = knownLooks().find(id); it != knownLooks().end()) return it->second;
  TitleLook look;
  auto words = Fields(name);
  std::string label;
  // A name of one word, or none, is not used at all: the label comes from the id, so "rust" gives
  // "RUST".
  if (words.size() < 2) {
    label = library::upperUTF8(id);
  } else {
    // Initials of the first four words at most: "Counter Strike Global Offensive" gives "CSGO".
    // Calling front() relies on Fields yielding no empty word.
    for (std::size_t i = 0; i < words.size() && i < 4; ++i)
      label += library::upperUTF8(library::utf8Chars(words[i]).front());
  }
  // Cut by characters, not bytes, so a Cyrillic label is not split inside a letter; "OVERWATCH"
  // becomes "OVERW".
  auto chars = library::utf8Chars(label);
  if (chars.size() > 5) {
    label.clear();
    for (std::size_t i = 0; i < 5; ++i) label += chars[i];
  }
  look.Short = label;
  // The hash depends on the id alone, so a title keeps its colour between runs. Adding, removing
  // or reordering palette entries recolours titles.
  look.Hue = kHuePalette[library::fnv1a(id) % kHuePalette.size()];
  return look;
}

// Built once, on the first call. The closing flag is true on the "web" rows alone. The Rockstar
// row has no counterpart in launchers(), so launcherProcs("rockstar") is empty and the id is not
// in launcherOrder().
const std::vector<KnownProgram>& knownPrograms() {
  static const std::vector<KnownProgram> t = [] {
    const std::string store = "вход, друзья и магазин";
    return std::vector<KnownProgram>{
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

// An unknown store gets the shared empty list, so the returned reference is valid either way.
const std::vector<std::string>& launcherProcs(std::string_view store) {
  static const std::vector<std::string> none;
  const Launcher* l = launcherOf(store);
  return l ? l->procs : none;
}

// The view points into the static table and does not dangle; it is empty for an unknown store.
std::string_view launcherTitles(std::string_view store) {
  const Launcher* l = launcherOf(store);
  return l ? std::string_view(l->title) : std::string_view();
}

// Finds the "app" entry that stands for a store's launcher, by its Launcher field or by a shared
// executable name in any platform's list, ignoring case. The first entry in catalogue order wins,
// so an early match by name beats a later one by field. With no match the result is "".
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

// Takes the first source that has names and never merges them: the "windows" list, then "learned",
// then the one name in picks. An empty list counts as absent, so an empty "windows" still falls
// through to "learned".
std::vector<std::string> procsOf(const apitypes::GameSummary& entry, const Picks* picks) {
  for (const char* platform : {"windows", "learned"})
    if (auto it = entry.Processes.find(platform); it != entry.Processes.end() && !it->second.empty()) return it->second;
  if (picks)
    if (auto it = picks->find(entry.ID); it != picks->end() && !it->second.empty()) return {it->second};
  return {};
}

// Accepts both separators: "C:\Games\a/b.exe" gives "b.exe". A path without one comes back whole,
// and one ending in a separator gives "".
std::string exeName(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace velmo::desktop
