// Epic Games: one JSON manifest (*.item) per installed game.
#include <algorithm>

#include "base/jsonx.h"
#include "library/files.h"
#include "library/sources.h"

namespace velmo::library {
namespace {

namespace fs = std::filesystem;

// Deeper JSON than this is refused before it is parsed.
constexpr int kMaxJSONDepth = 64;

// Fields that a manifest leaves out matter to scanEpic: an empty AppName drops the entry, while
// empty AppCategories lets it pass as a game.
struct epicItem {
  std::string DisplayName;
  std::string AppName;
  std::string InstallLocation;
  std::string LaunchExecutable;
  std::vector<std::string> AppCategories;
  bool bIsIncompleteInstall = false;
};

template <class IO>
void Visit(IO& io, epicItem& r) {
  io("DisplayName", r.DisplayName);
  io("AppName", r.AppName);
  io("InstallLocation", r.InstallLocation);
  io("LaunchExecutable", r.LaunchExecutable);
  io("AppCategories", r.AppCategories);
  io("bIsIncompleteInstall", r.bIsIncompleteInstall);
}

// The deepest nesting of arrays and objects, strings skipped.
int Depth(std::string_view s) {
  // One pass without recursion, so deep input costs no stack here. For {"a[":[1]} the result is 2,
  // as the bracket inside the string is not counted.
  int depth = 0, most = 0;
  bool in = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in = false;
      continue;
    }
    if (c == '"') in = true;
    else if (c == '{' || c == '[') most = std::max(most, ++depth);
    else if (c == '}' || c == ']') --depth;
  }
  return most;
}

// The depth check has to come before the decoding, which would otherwise meet the deep nesting
// first.
Result<epicItem> Parse(std::string_view text) {
  if (Depth(text) > kMaxJSONDepth) return Fail(Errc::Invalid, Cat("json: nested deeper than ", kMaxJSONDepth, " levels"));
  return json::DecodeText<epicItem>(text);
}

}  // namespace

// An empty side yields the other unchanged, and a separator is added only if a does not already
// end in one.
std::string joinWindows(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (a.back() == '\\' || a.back() == '/') return Cat(a, b);
  return Cat(a, "\\", b);
}

// The first file that cannot be read or parsed ends the scan; games collected before it are
// returned along with the error.
Found scanEpic(const fs::path& programData, const Logger&) {
  Found out;
  if (programData.empty()) return out;
  fs::path dir = programData / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
  for (const auto& file : listMatching(dir, "", ".item")) {
    auto text = readBounded(file, kMaxFile);
    if (!text) {
      out.err = text.error();
      return out;
    }
    auto item = Parse(*text);
    if (!item) {
      out.err = Error::Wrap(pathText(file.filename()), item.error());
      return out;
    }
    const auto& cats = item->AppCategories;
    bool game = cats.empty() || std::find(cats.begin(), cats.end(), "games") != cats.end();
    // Such entries are skipped without an error, and the scan goes on with the next file.
    if (item->bIsIncompleteInstall || item->AppName.empty() || !game) continue;
    Game g{.Store = "epic", .ID = item->AppName, .Name = item->DisplayName, .Dir = item->InstallLocation};
    if (!item->LaunchExecutable.empty()) {
      std::string exe = item->LaunchExecutable;
      // Only the executable's slashes are turned: "C:\Games\X" with "Bin/x.exe" gives
      // "C:\Games\X\Bin\x.exe", while the install location stays as written.
      std::replace(exe.begin(), exe.end(), '/', '\\');
      g.Exe = joinWindows(item->InstallLocation, exe);
    }
    out.games.push_back(std::move(g));
  }
  return out;
}

}  // namespace velmo::library
