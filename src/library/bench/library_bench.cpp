// Scan and MatchRules over a generated Steam tree of 20 libraries holding
// 2,000 installed games, against a catalogue of 500 entries. Prints and
// writes the median and worst of 20 runs and the peak memory.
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

namespace fs = std::filesystem;
using namespace velmo;

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : VELMO_BENCH_OUT;
  std::string t = (fs::temp_directory_path() / "library-bench-XXXXXX").string();
  fs::path root = ::mkdtemp(t.data());
  constexpr int kLibraries = 20, kGames = 2000, kCatalog = 500;

  fs::path steam = root / "Steam";
  std::string folders = "\"libraryfolders\"\n{\n";
  for (int l = 0; l < kLibraries; ++l) {
    fs::path lib = l == 0 ? steam : root / Cat("lib", l);
    fs::create_directories(lib / "steamapps");
    folders += Cat("\t\"", l, "\"\n\t{\n\t\t\"path\"\t\t\"", lib.string(), "\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n");
  }
  folders += "}\n";
  std::ofstream(steam / "steamapps" / "libraryfolders.vdf") << folders;
  for (int g = 0; g < kGames; ++g) {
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
    if (c % 2 == 0) s.Stores["steam"] = {Cat(10000 + c * 3)};
    s.Processes["windows"] = {Cat("game", c, ".exe")};
    if (c % 5 == 0) s.Aliases = {Cat("Game Number ", c * 2 + 1)};
    cat.push_back(std::move(s));
  }

  library::Places places{.SteamRoots = {steam}};
  std::vector<double> ms;
  std::size_t games = 0, matched = 0;
  for (int run = 0; run < 21; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto r = library::Scan(places);
    auto m = library::MatchRules(r.Games, cat);
    auto end = std::chrono::steady_clock::now();
    games = r.Games.size();
    matched = static_cast<std::size_t>(std::count_if(m.begin(), m.end(), [](const auto& x) { return !x.Rule.empty(); }));
    if (run > 0) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());  // the first warms the cache
  }
  std::sort(ms.begin(), ms.end());
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::string report = Cat("library: Scan + MatchRules, ", kLibraries, " Steam libraries, ", games, " games (", matched,
                           " matched), catalogue of ", kCatalog, " entries, 20 runs (warm file cache)\n",
                           "median_ms ", FormatDouble(ms[ms.size() / 2]), "\nworst_ms ", FormatDouble(ms.back()),
                           "\ngoal_ms 50\npeak_rss_kib ", static_cast<std::int64_t>(ru.ru_maxrss), "\n");
  std::cout << report;
  fs::create_directories(fs::path(out).parent_path());
  std::ofstream(out) << report;
  fs::remove_all(root);
  return games == kGames ? 0 : 1;
}
