// On Windows: the registry's Steam path and the fixed one, ProgramData for
// Epic and Riot, and the registry for the registry sources.
#include <cstdlib>

#include "library/library.h"

namespace velmo::library {

Places DefaultPlaces(const Logger& log) {
  Places p;
  p.Log = log;
  p.FoldPathCase = true;
  p.Reg = &SystemRegistry();
  p.SteamRoots = SteamRoots(p.Reg);
  const char* pd = std::getenv("ProgramData");
  p.ProgramData = std::filesystem::path((pd && *pd) ? pd : "C:\\ProgramData");
  return p;
}

}  // namespace velmo::library
