// The games installed on the computer and their match to the service's
// catalogue. Six sources are read, in this order: Steam's library files,
// Epic's manifests, Riot's product settings, and the registry keys of GOG,
// Ubisoft Connect and the uninstall list (Battle.net and EA app games).
//
// Every Scan reads the files and keys again; only the trees of Steam's files
// may be kept (Places::Parsed), so that a file whose bytes did not change is
// not parsed twice.
// Files written by other programs are read with a size bound and parsed with
// a depth bound, so a broken or hostile file costs that file (or that source)
// and never the scan.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/catalog.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "library/registry.h"
#include "library/vdf.h"

namespace velmo::library {

// Launcher files larger than this are not read.
inline constexpr std::size_t kMaxFile = 4 * 1024 * 1024;

// One installed game. JSON: store, id, name, dir and exe (the last two
// omitted when empty).
struct Game {
  std::string Store;  // "steam", "epic", "riot", "gog", "ubisoft", "battlenet", "ea"
  std::string ID;     // the store's own id
  std::string Name;
  std::string Dir;  // install folder; may be empty
  std::string Exe;  // launch executable where the source names one
  friend bool operator==(const Game&, const Game&) = default;
};

// A game with the catalogue entry it matched (all three empty when none).
// JSON: the game's keys, then rule, kind and learned, each omitted when empty.
struct Match {
  library::Game Game;
  std::string Rule;  // the entry's id
  std::string Kind;
  bool Learned = false;
  friend bool operator==(const Match&, const Match&) = default;
};

struct ScanResult {
  std::vector<Game> Games;              // deduplicated and sorted
  std::map<std::string, Error> Errors;  // source id -> what it reported
};

// Where the sources look. Tests point every field at a fixture tree.
struct Places {
  // Steam folders tried in order, each holding "steamapps" (and "config").
  std::vector<std::filesystem::path> SteamRoots;
  // The folder holding Epic's and Riot's data; empty: those sources find
  // nothing.
  std::filesystem::path ProgramData;
  // The registry sources read this; null: they find nothing.
  const Registry* Reg = nullptr;
  // Resolved Steam folders are compared without regard to case (Windows).
  bool FoldPathCase = false;
  // Files skipped because they are broken or too large are logged here.
  Logger Log;
  // Trees of Steam's files from earlier scans, given back while a file's
  // bytes stay the same; each Scan then forgets the files it did not read.
  // Null: every file is parsed again.
  VDFCache* Parsed = nullptr;
};

// This system's places: on Windows the registry's Steam path and the fixed
// one, ProgramData, and the registry; on Linux Steam's own data folders.
Places DefaultPlaces(const Logger& log = Logger());

// Steam's roots on Windows: the user's "SteamPath" (with "/" turned into
// "\") when the registry has it, then "C:\Program Files (x86)\Steam".
std::vector<std::filesystem::path> SteamRoots(const Registry* reg);

// Steam: libraryfolders.vdf of each root, then the appmanifest_*.acf files of
// every library folder, each folder once after resolving links; Epic: the
// JSON manifests under ProgramData (checked for depth before parsing); Riot:
// a line scan of the product settings; the registry sources read the 32-bit
// view, then the 64-bit one. A broken app manifest is logged "launcher file
// skipped"; a source that fails is reported in Errors. Timed by
// bench/library_bench.cpp.
ScanResult Scan(const Places& places);
ScanResult Scan();  // over DefaultPlaces()

// One Match per game, in the order of the games. The catalogue is indexed
// once per call (store ids, lower-cased process names, normalised names and
// aliases, each keeping the first entry) and each game matches by store id,
// then executable name, then name.
std::vector<Match> MatchRules(const std::vector<Game>& games, const std::vector<apitypes::GameSummary>& catalog);

// Lower-case letters and decimal digits of s, nothing else: "Counter-Strike 2"
// gives "counterstrike2".
std::string normalize(std::string_view s);

// Steam tools that are not games.
bool isSteamTool(std::string_view appid, std::string_view name);

// Sorts by lower-cased name, store and id; of games with the same store and
// id next to each other only the first stays.
void dedupe(std::vector<Game>& games);

}  // namespace velmo::library
