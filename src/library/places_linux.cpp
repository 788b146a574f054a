// On Linux only Steam leaves its library files: under ~/.steam/steam (a link
// to the data folder) and ~/.local/share/Steam.
#include <cstdlib>

#include "library/library.h"

namespace velmo::library {

Places DefaultPlaces(const Logger& log) {
  Places p;
  p.Log = log;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    std::filesystem::path h(home);
    p.SteamRoots = {h / ".steam" / "steam", h / ".local" / "share" / "Steam"};
  }
  return p;
}

}  // namespace velmo::library
