// The servers that VALORANT writes into its own client log: the regions of
// its latest ping line with their pings, that line's time, and the server the
// player travelled to last.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gamelog/open.h"

namespace velmo::gamelog {

struct Server {
  std::string ID;     // the game's own server id, as logged
  std::string City;   // display name of its city
  std::int64_t Ping = 0;
  friend bool operator==(const Server&, const Server&) = default;
};

struct Servers {
  std::vector<Server> List;  // lowest ping first
  WallTime At{};             // UTC time of the last list line with a readable stamp; zero when none
  std::string Entry;         // "a.b.c.d:port" of the server entered last; empty when none
  friend bool operator==(const Servers&, const Servers&) = default;
};

// The longest line read; a longer one ends the reading.
inline constexpr std::size_t kMaxLine = 4 << 20;

// "the game has no log here": the log does not exist or holds no list line.
Error NoLog();
bool IsNoLog(const Error& e);

// The log at ValorantLog(), parsed. NoLog when there is no file or no list;
// any other failure to open it as the system reports it.
Result<Servers> Valorant();
// LOCALAPPDATA/VALORANT/Saved/Logs/ShooterGame.log (relative when unset).
std::string ValorantLog();
// The same for a log at the given path, of which at most its last bound
// bytes are read. A log replaced while it is read is read again, the newer
// one (a few times at most; then what the last reading gave before the
// change stands).
Result<Servers> ValorantAt(const std::string& path, std::uint64_t bound = kMaxLogRead);

// Parses a whole log: the last line with two or more ping pairs gives the
// list, the last travel line the server. A line longer than kMaxLine or a
// read error ends the reading; what was found before stands.
Servers ParseValorant(std::istream& in);

// JSON of a Server: {"id":…,"city":…,"ping":…} (ToJSON/FromJSON).

// Display name of a city code: the table's name, else the code with its first
// letter in capitals.
std::string CityName(std::string_view code);

}  // namespace velmo::gamelog
