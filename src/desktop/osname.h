// The system's name for reports, from the values Windows keeps of itself.
#pragma once

#include <string>

namespace velmo::desktop {

// "<product> <display version> (<build>)". Windows 11 still calls itself
// "Windows 10 ..." in its product name; a build of 22000 or later says 11.
std::string WindowsOSName(std::string product, const std::string& display, const std::string& build);

}  // namespace velmo::desktop
