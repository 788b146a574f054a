// Steam: the library folders listed in libraryfolders.vdf and the app
// manifests (appmanifest_*.acf) in each folder's steamapps.
#include <algorithm>
#include <set>
#include <system_error>

#include "base/strings.h"
#include "library/files.h"
#include "library/sources.h"
#include "library/unicode.h"
#include "library/vdf.h"

namespace velmo::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSteamToolIDs[] = {"228980",  "1070560", "1391110", "1628350", "1493710",
                                              "2180100", "1826330", "1161040", "250820",  "2348590"};

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && ToLower(a) == ToLower(b); }

// The top-level pair key of a parsed file, case-insensitive.
const vdf* Top(const vdf& root, std::string_view key) {
  for (const auto& k : root.kids)
    if (EqualFold(k.key, key)) return &k;
  return nullptr;
}

// The tree of a file's text, through the cache when there is one.
Result<std::shared_ptr<const VDF>> parseFile(VDFCache* cache, const fs::path& file, std::string text) {
  if (cache) return cache->Parse(pathText(file), std::move(text));
  auto tree = parseVDF(text);
  if (!tree) return Fail(tree.error());
  return std::make_shared<const VDF>(std::move(*tree));
}

}  // namespace

bool isSteamTool(std::string_view appid, std::string_view name) {
  if (std::find(std::begin(kSteamToolIDs), std::end(kSteamToolIDs), appid) != std::end(kSteamToolIDs)) return true;
  return name.starts_with("Proton ") || name.starts_with("Steam Linux Runtime") || name.starts_with("Steamworks ");
}

Found scanSteam(const std::vector<fs::path>& roots, bool foldCase, const Logger& log, VDFCache* cache) {
  std::vector<fs::path> folders;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::exists(root / "steamapps", ec)) continue;
    folders.push_back(root);
    for (const fs::path& file : {root / "steamapps" / "libraryfolders.vdf", root / "config" / "libraryfolders.vdf"}) {
      auto text = readBounded(file, kMaxFile);
      if (!text) {
        if (text.error().Code() == Errc::NotFound) continue;
        return Found{{}, text.error()};
      }
      auto tree = parseFile(cache, file, std::move(*text));
      if (!tree) return Found{{}, Error::Wrap(pathText(file), tree.error())};
      const vdf* lf = Top(**tree, "libraryfolders");
      if (!lf) continue;
      for (const auto& kid : lf->kids) {
        if (auto p = kid.str("path"); !p.empty())
          folders.push_back(pathOf(p));
        else if (!kid.val.empty() && kid.key != "contentstatsid")
          folders.push_back(pathOf(kid.val));
      }
    }
  }

  Found out;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::path resolved = fs::canonical(folder, ec);
    if (ec) continue;
    std::string key = pathText(resolved);
    if (foldCase) key = lowerUTF8(key);
    if (!seen.insert(key).second) continue;
    for (const auto& file : listMatching(folder / "steamapps", "appmanifest_", ".acf")) {
      auto text = readBounded(file, kMaxFile);
      if (!text) {
        if (text.error().Code() != Errc::NotFound)
          log.Warn("launcher file skipped", {{"file", pathText(file)}, {"error", text.error()}});
        continue;
      }
      auto tree = parseFile(cache, file, std::move(*text));
      if (!tree) {
        log.Warn("launcher file skipped", {{"file", pathText(file)}, {"error", tree.error()}});
        continue;
      }
      const vdf* st = Top(**tree, "appstate");
      std::string_view id = str(st, "appid"), name = str(st, "name");
      if (id.empty() || name.empty() || isSteamTool(id, name)) continue;
      Game g{.Store = "steam", .ID = std::string(id), .Name = std::string(name)};
      if (auto dir = str(st, "installdir"); !dir.empty())
        g.Dir = pathText((folder / "steamapps" / "common" / pathOf(dir)).lexically_normal());
      out.games.push_back(std::move(g));
    }
  }
  return out;
}

std::vector<fs::path> SteamRoots(const Registry* reg) {
  std::vector<fs::path> out;
  if (reg) {
    if (auto key = reg->Open(Hive::CurrentUser, View::Bits64, "Software\\Valve\\Steam")) {
      if (auto v = (*key)->String("SteamPath"); v && !v->empty()) {
        std::replace(v->begin(), v->end(), '/', '\\');
        out.push_back(pathOf(*v));
      }
    }
  }
  out.push_back(pathOf("C:\\Program Files (x86)\\Steam"));
  return out;
}

}  // namespace velmo::library
