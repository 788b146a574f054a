// On Linux only Steam leaves its library files: under ~/.steam/steam (a link
// to the data folder) and ~/.local/share/Steam.
#include "base/userdirs.h"

#include "library/library.h"

namespace velmo::library {

Places DefaultPlaces(const Logger& log) {
  Places p;
  p.Log = log;
  // The user's home, also after an elevation through pkexec.
  if (const std::string home = TheUserDirs().Home; !home.empty()) {
    std::filesystem::path h(home);
    p.SteamRoots = {h / ".steam" / "steam", h / ".local" / "share" / "Steam"};
  }
  return p;
}

}  // namespace velmo::library
