// Matching installed games to catalogue entries: by store id, then by the
// executable's file name, then by normalised name. Each test takes the first
// entry in catalogue order; the catalogue is indexed once per call so that a
// match costs a few look-ups instead of a pass over the catalogue.
#include <map>
#include <string_view>

#include "base/jsonx.h"
#include "library/library.h"
#include "library/unicode.h"

namespace velmo::library {
namespace {

std::string_view ExeName(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

struct Index {
  std::map<std::string, std::map<std::string, std::size_t>> stores;  // store -> id -> entry
  std::map<std::string, std::size_t> procs;                          // lower-cased name -> entry
  std::map<std::string, std::size_t> names;                          // normalised name or alias -> entry

  explicit Index(const std::vector<apitypes::GameSummary>& cat) {
    for (std::size_t i = 0; i < cat.size(); ++i) {
      const auto& e = cat[i];
      for (const auto& [store, ids] : e.Stores)
        for (const auto& id : ids) stores[store].try_emplace(id, i);
      for (const auto& [platform, list] : e.Processes)
        for (const auto& p : list) procs.try_emplace(lowerUTF8(p), i);
      // An empty normalised name (a name of symbols only) matches nothing.
      if (auto n = normalize(e.Name); !n.empty()) names.try_emplace(n, i);
      for (const auto& a : e.Aliases)
        if (auto n = normalize(a); !n.empty()) names.try_emplace(n, i);
    }
  }

  const std::size_t* findRule(const Game& g) const {
    if (auto s = stores.find(g.Store); s != stores.end())
      if (auto it = s->second.find(g.ID); it != s->second.end()) return &it->second;
    if (auto exe = ExeName(g.Exe); !exe.empty())
      if (auto it = procs.find(lowerUTF8(exe)); it != procs.end()) return &it->second;
    if (auto n = normalize(g.Name); !n.empty())
      if (auto it = names.find(n); it != names.end()) return &it->second;
    return nullptr;
  }
};

}  // namespace

std::vector<Match> MatchRules(const std::vector<Game>& games, const std::vector<apitypes::GameSummary>& catalog) {
  Index idx(catalog);
  std::vector<Match> out;
  out.reserve(games.size());
  for (const auto& g : games) {
    Match m{.Game = g};
    if (const std::size_t* i = idx.findRule(g)) {
      m.Rule = catalog[*i].ID;
      m.Kind = catalog[*i].Kind;
      m.Learned = catalog[*i].Learned;
    }
    out.push_back(std::move(m));
  }
  return out;
}

template <class IO>
void Visit(IO& io, Game& r) {
  constexpr int O = json::kOmitEmpty;
  io("store", r.Store);
  io("id", r.ID);
  io("name", r.Name);
  io("dir", r.Dir, O);
  io("exe", r.Exe, O);
}

template <class IO>
void Visit(IO& io, Match& r) {
  constexpr int O = json::kOmitEmpty;
  io.Embed(r.Game);
  io("rule", r.Rule, O);
  io("kind", r.Kind, O);
  io("learned", r.Learned, O);
}

}  // namespace velmo::library

VELMO_JSON(velmo::library::Game)
VELMO_JSON(velmo::library::Match)
