// The games view as the page reads it.
#include "desktop/games/games.h"

#include "base/jsonx.h"

namespace velmo::desktop {

// Each Visit lists a type's fields once under their JSON keys. The keys are what the page reads,
// so renaming one changes the page's contract even if the C++ field keeps its name.
template <class IO>
void Visit(IO& io, RegionView& r) {
  io("id", r.ID);
  io("name", r.Name);
  io("in_setting", r.InSetting, json::kOmitEmpty);
}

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

// Encodes the view, turns null lists into empty arrays, then escapes the finished text.
template <>
std::string ToJSON<desktop::GamesView>(const desktop::GamesView& v) {
  json::Json j = json::Encode(v);
  // Gives the page [] in place of null, so it can loop without a check. Aliases and procs are not
  // passed through this and stay as Encode wrote them.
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
  // A lower bound only: an escaped character grows from one byte to six, so "<b>" takes 13 bytes.
  out.reserve(text.size());
  // Going byte by byte cannot damage UTF-8, as the bytes of a multi-byte character are all 0x80 or
  // above.
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

}  // namespace velmo
