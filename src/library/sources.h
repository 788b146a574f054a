// The six sources of installed games, each on its own; Scan runs them in
// turn. A source returns what it found, and an error beside it when it had
// to stop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/library.h"
#include "library/vdf.h"

namespace velmo::library {

struct Found {
  std::vector<Game> games;
  Error err;  // empty when the source finished
};

struct scanner {
  std::string store;
  std::function<Found()> scan;
};

// The sources in their fixed order: steam, epic, riot, gog, ubisoft,
// uninstall.
std::vector<scanner> scanners(const Places& p);

// cache: null parses every file again.
Found scanSteam(const std::vector<std::filesystem::path>& roots, bool foldCase, const Logger& log, VDFCache* cache = nullptr);
Found scanEpic(const std::filesystem::path& programData, const Logger& log);
Found scanRiot(const std::filesystem::path& programData);

// Visits every subkey of path under HKEY_LOCAL_MACHINE, in the 32-bit view
// and then in the 64-bit one.
void subkeys(const Registry& reg, std::string_view path, const std::function<void(const std::string&, const RegKey&)>& visit);
Found scanGOG(const Registry* reg);
Found scanUbisoft(const Registry* reg);
Found scanUninstall(const Registry* reg);

// a joined with b by a backslash, as Windows paths are.
std::string joinWindows(std::string_view a, std::string_view b);

}  // namespace velmo::library
