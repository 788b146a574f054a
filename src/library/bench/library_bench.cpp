// Scan and MatchRules over a generated Steam tree of 20 libraries holding
// 2,000 installed games, against a catalogue of 500 entries, with every file
// parsed each time and with the trees of unchanged files kept (VDFCache);
// then parseVDF alone over 1, 2 and 4 MiB of empty blocks ("a{}a{}...") and
// of key-value pairs. Prints and writes the median and worst of 20 runs and
// the peak memory.
//
//   build/src/library/library_bench [OUT]   (default build/bench/library.txt)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "base/strings.h"
#include "library/library.h"
#include "library/vdf.h"

namespace fs = std::filesystem;
using namespace velmo;

// The exit status is 0 only if the last scan found all 2,000 games and each parseVDF call
// succeeded; the times are reported next to their goals but do not affect it.
int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : VELMO_BENCH_OUT;
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
  std::string t = (fs::temp_directory_path() / "library-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(t.data());
  constexpr int kLibraries = 20, kGames = 2000, kCatalog = 500;

  fs::path steam = root / "Steam";
  std::string folders = "\"libraryfolders\"\n{\n";
  for (int l = 0; l < kLibraries; ++l) {
    // Library 0 is the Steam root itself; the other 19 are sibling directories that the scan is
    // told of only through libraryfolders.vdf.
    fs::path lib = l == 0 ? steam : root / Cat("lib", l);
    fs::create_directories(lib / "steamapps");
    folders += Cat("\t\"", l, "\"\n\t{\n\t\t\"path\"\t\t\"", lib.string(), "\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n");
  }
  folders += "}\n";
  std::ofstream(steam / "steamapps" / "libraryfolders.vdf") << folders;
  for (int g = 0; g < kGames; ++g) {
    // Games are dealt out in turn, 100 to each library: game 27 has id 10027 and goes to lib7.
    int l = g % kLibraries;
    fs::path lib = l == 0 ? steam : root / Cat("lib", l);
    std::ofstream(lib / "steamapps" / Cat("appmanifest_", 10000 + g, ".acf"))
        << Cat("\"AppState\"\n{\n\t\"appid\"\t\t\"", 10000 + g, "\"\n\t\"universe\"\t\t\"1\"\n\t\"name\"\t\t\"Game Number ", g,
               "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Game", g,
               "\"\n\t\"InstalledDepots\"\n\t{\n\t\t\"", 10001 + g, "\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"123\"\n\t\t}\n\t}\n}\n");
  }
  std::vector<apitypes::GameSummary> cat;
  for (int c = 0; c < kCatalog; ++c) {
    apitypes::GameSummary s{.ID = Cat("g", c), .Name = Cat("Catalogue Title ", c)};
    // Even entries carry a store id that is installed: entry 4 gets 10012, and the highest, entry
    // 498, gets 11494, below the last id 11999.
    if (c % 2 == 0) s.Stores["steam"] = {Cat(10000 + c * 3)};
    s.Processes["windows"] = {Cat("game", c, ".exe")};
    // Every fifth entry has an installed game's name as an alias: entry 5 gets "Game Number 11".
    if (c % 5 == 0) s.Aliases = {Cat("Game Number ", c * 2 + 1)};
    cat.push_back(std::move(s));
  }

  library::VDFCache parsed;
  // Each scan overwrites both counts, so the report shows those of the last run.
  std::size_t games = 0, matched = 0;
  // Median and worst of 20 timed runs of f after one that warms the caches.
  auto timed = [](auto&& f) {
    std::vector<double> ms;
    for (int run = 0; run < 21; ++run) {
      auto start = std::chrono::steady_clock::now();
      f();
      auto end = std::chrono::steady_clock::now();
      if (run > 0) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 20 sorted samples, index 10 is the upper of the two middle values, not their mean.
    return std::pair{ms[ms.size() / 2], ms.back()};
  };
  auto scan = [&](library::VDFCache* cache) {
    library::Places places{.SteamRoots = {steam}, .Parsed = cache};
    auto r = library::Scan(places);
    auto m = library::MatchRules(r.Games, cat);
    games = r.Games.size();
    matched = static_cast<std::size_t>(std::count_if(m.begin(), m.end(), [](const auto& x) { return !x.Rule.empty(); }));
  };
  auto [fresh, freshWorst] = timed([&] { scan(nullptr); });
  // The same cache object goes into all 21 runs, and only the untimed first one gets it empty.
  auto [kept, keptWorst] = timed([&] { scan(&parsed); });

  std::string report = Cat("library: Scan + MatchRules, ", kLibraries, " Steam libraries, ", games, " games (", matched,
                           " matched), catalogue of ", kCatalog, " entries, 20 runs (warm file cache)\n",
                           "median_ms ", FormatDouble(fresh), "\nworst_ms ", FormatDouble(freshWorst),
                           "\nunchanged_files_kept_median_ms ", FormatDouble(kept), "\nunchanged_files_kept_worst_ms ",
                           FormatDouble(keptWorst), "\ngoal_ms 50\n");
  bool parsedAll = true;
  for (std::size_t mib : {1, 2, 4}) {
    // Both texts grow by whole items until they reach the size, so they may pass it slightly: for
    // 1 MiB, 349,526 blocks make 1,048,578 bytes.
    std::string blocks, pairs;
    while (blocks.size() < (mib << 20)) blocks += "a{}";
    for (int i = 0; pairs.size() < (mib << 20); ++i) pairs += Cat("\"key", i, "\"\t\"value ", i, "\"\n");
    for (const auto& [what, text] : {std::pair{"empty_blocks", &blocks}, std::pair{"key_values", &pairs}}) {
      // parseVDF stands left of the &&, so it still runs in full after an earlier failure; the
      // other way round, short-circuiting would time an empty call.
      auto [med, worst] = timed([&, text = text] { parsedAll = library::parseVDF(*text).has_value() && parsedAll; });
      report += Cat("parseVDF_", what, "_", mib, "MiB_median_ms ", FormatDouble(med), " worst_ms ", FormatDouble(worst), "\n");
    }
  }
  report += "parseVDF_goal_4MiB_ms 50\n";
  // This is the peak of the whole process, so it includes the generated catalogue and texts as
  // well as the library's own memory.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  report += Cat("peak_rss_kib ", static_cast<std::int64_t>(ru.ru_maxrss), "\n");
  std::cout << report;
  fs::create_directories(fs::path(out).parent_path());
  std::ofstream(out) << report;
  fs::remove_all(root);
  return games == kGames && parsedAll ? 0 : 1;
}
