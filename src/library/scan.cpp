#include <algorithm>

#include "library/sources.h"
#include "library/unicode.h"

namespace velmo::library {

std::vector<scanner> scanners(const Places& p) {
  return {
      {"steam", [&p] { return scanSteam(p.SteamRoots, p.FoldPathCase, p.Log, p.Parsed); }},
      {"epic", [&p] { return scanEpic(p.ProgramData, p.Log); }},
      {"riot", [&p] { return scanRiot(p.ProgramData); }},
      {"gog", [&p] { return scanGOG(p.Reg); }},
      {"ubisoft", [&p] { return scanUbisoft(p.Reg); }},
      {"uninstall", [&p] { return scanUninstall(p.Reg); }},
  };
}

void dedupe(std::vector<Game>& games) {
  std::vector<std::pair<std::string, std::size_t>> keys;  // lower-cased name, index
  keys.reserve(games.size());
  for (std::size_t i = 0; i < games.size(); ++i) keys.emplace_back(lowerUTF8(games[i].Name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const Game& x = games[a.second];
    const Game& y = games[b.second];
    if (x.Store != y.Store) return x.Store < y.Store;
    return x.ID < y.ID;
  });
  std::vector<Game> out;
  out.reserve(games.size());
  for (const auto& [name, i] : keys) {
    Game& g = games[i];
    if (!out.empty() && out.back().Store == g.Store && out.back().ID == g.ID) continue;
    out.push_back(std::move(g));
  }
  games = std::move(out);
}

ScanResult Scan(const Places& places) {
  ScanResult out;
  for (const auto& s : scanners(places)) {
    Found f = s.scan();
    if (!f.err.Empty()) out.Errors.emplace(s.store, f.err);
    for (auto& g : f.games) out.Games.push_back(std::move(g));
  }
  dedupe(out.Games);
  if (places.Parsed) places.Parsed->Sweep();
  return out;
}

ScanResult Scan() { return Scan(DefaultPlaces()); }

}  // namespace velmo::library
