// The registry sources: GOG, Ubisoft Connect and the uninstall list.
#include <algorithm>

#include "base/strings.h"
#include "library/sources.h"

namespace velmo::library {
namespace {

// A string value, empty on any failure.
std::string str(const RegKey& k, std::string_view name) { return k.String(name).value_or(""); }

constexpr std::pair<std::string_view, std::string_view> kPublisherStores[] = {
    {"Blizzard Entertainment", "battlenet"},
    {"Electronic Arts", "ea"},
};
constexpr std::string_view kLauncherNames[] = {"Battle.net", "EA app", "EA"};

}  // namespace

void subkeys(const Registry& reg, std::string_view path, const std::function<void(const std::string&, const RegKey&)>& visit) {
  for (View v : {View::Bits32, View::Bits64}) {
    auto names = reg.Subkeys(Hive::LocalMachine, v, path);
    if (!names) continue;
    for (const auto& name : *names) {
      auto key = reg.Open(Hive::LocalMachine, v, Cat(path, "\\", name));
      if (!key) continue;
      visit(name, **key);
    }
  }
}

Found scanGOG(const Registry* reg) {
  Found out;
  if (!reg) return out;
  subkeys(*reg, "SOFTWARE\\GOG.com\\Games", [&](const std::string& name, const RegKey& k) {
    std::string title = str(k, "gameName");
    if (title.empty()) return;
    out.games.push_back(Game{.Store = "gog", .ID = name, .Name = title, .Dir = str(k, "path"), .Exe = str(k, "exe")});
  });
  return out;
}

Found scanUbisoft(const Registry* reg) {
  Found out;
  if (!reg) return out;
  subkeys(*reg, "SOFTWARE\\Ubisoft\\Launcher\\Installs", [&](const std::string& name, const RegKey& k) {
    std::string dir = str(k, "InstallDir");
    std::replace(dir.begin(), dir.end(), '/', '\\');
    while (!dir.empty() && dir.back() == '\\') dir.pop_back();
    if (dir.empty()) return;
    auto cut = dir.rfind('\\');
    std::string title = cut == std::string::npos ? dir : dir.substr(cut + 1);
    out.games.push_back(Game{.Store = "ubisoft", .ID = name, .Name = title, .Dir = dir});
  });
  return out;
}

Found scanUninstall(const Registry* reg) {
  Found out;
  if (!reg) return out;
  subkeys(*reg, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", [&](const std::string& name, const RegKey& k) {
    std::string publisher = str(k, "Publisher");
    auto ps = std::find_if(std::begin(kPublisherStores), std::end(kPublisherStores), [&](const auto& p) { return p.first == publisher; });
    if (ps == std::end(kPublisherStores)) return;
    std::string title = str(k, "DisplayName");
    if (title.empty() || std::find(std::begin(kLauncherNames), std::end(kLauncherNames), title) != std::end(kLauncherNames)) return;
    out.games.push_back(Game{.Store = std::string(ps->second), .ID = name, .Name = title, .Dir = str(k, "InstallLocation")});
  });
  return out;
}

}  // namespace velmo::library
