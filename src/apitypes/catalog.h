// The service's game list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmo::apitypes {

struct RegionSummary {
  std::string ID;
  std::string Name;
  friend bool operator==(const RegionSummary&, const RegionSummary&) = default;
};

struct GameSummary {
  std::string ID;
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Kind;  // "game" or "app"; empty counts as a game
  std::map<std::string, std::vector<std::string>> Stores;     // store -> ids
  std::map<std::string, std::vector<std::string>> Processes;  // platform -> process names
  std::string Launcher;  // for a store's launcher: that store
  std::vector<std::string> Genres;
  bool Learned = false;
  bool Whole = false;    // routed whole
  bool Catalog = false;  // listed without server rules yet
  std::string Icon;      // picture version; empty: none
  std::int64_t Version = 0;
  std::vector<RegionSummary> Regions;
  friend bool operator==(const GameSummary&, const GameSummary&) = default;
};

}  // namespace velmo::apitypes
