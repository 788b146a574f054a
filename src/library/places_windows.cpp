// On Windows: the registry's Steam path and the fixed one, ProgramData for
// Epic and Riot, and the registry for the registry sources.
#include "base/environ.h"
#include "library/library.h"

namespace velmo::library {

Places DefaultPlaces(const Logger& log) {
  Places p;
  p.Log = log;
  p.FoldPathCase = true;
  p.Reg = &SystemRegistry();
  p.SteamRoots = SteamRoots(p.Reg);
  std::string pd = EnvText("ProgramData");
  if (pd.empty()) pd = "C:\\ProgramData";
  p.ProgramData = std::filesystem::path(std::u8string(pd.begin(), pd.end()));
  return p;
}

}  // namespace velmo::library
