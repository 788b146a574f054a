// On Windows: the registry's Steam path and the fixed one, and ProgramData
// for Epic and Riot. The registry adapter is not built yet, so the registry
// sources and the user's Steam path are left out for now.
#include <cstdlib>

#include "library/library.h"

namespace velmo::library {

Places DefaultPlaces(const Logger& log) {
  Places p;
  p.Log = log;
  p.FoldPathCase = true;
  p.SteamRoots = SteamRoots(nullptr);
  const char* pd = std::getenv("ProgramData");
  p.ProgramData = std::filesystem::path((pd && *pd) ? pd : "C:\\ProgramData");
  return p;
}

}  // namespace velmo::library
