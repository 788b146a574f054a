// Riot: one product settings file per installed product, of which only the
// install folder is read, by a line scan.
#include <map>

#include "base/strings.h"
#include "library/files.h"
#include "library/sources.h"

namespace velmo::library {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string, std::less<>>& riotNames() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"valorant", "VALORANT"},
      {"league_of_legends", "League of Legends"},
      {"bacon", "Legends of Runeterra"},
      {"lion", "2XKO"},
  };
  return t;
}

std::string_view Trim(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

Found scanRiot(const fs::path& programData) {
  Found out;
  if (programData.empty()) return out;
  constexpr std::string_view kKey = "product_install_full_path:";
  for (const auto& sub : listFolders(programData / "Riot Games" / "Metadata")) {
    for (const auto& file : listMatching(sub, "", ".product_settings.yaml")) {
      auto text = readBounded(file, kMaxFile);
      if (!text) {
        out.err = text.error();
        return out;
      }
      std::string name = pathText(file.filename());
      std::string id = name.substr(0, name.find('.'));
      if (id == "riot_client") continue;
      Game g{.Store = "riot", .ID = id, .Name = id};
      if (auto it = riotNames().find(id); it != riotNames().end()) g.Name = it->second;
      for (auto line : Split(*text, '\n')) {
        line = TrimSpace(line);
        if (line.starts_with(kKey)) g.Dir = std::string(Trim(TrimSpace(line.substr(kKey.size())), "\"'"));
      }
      out.games.push_back(std::move(g));
    }
  }
  return out;
}

}  // namespace velmo::library
