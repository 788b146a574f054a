// The system's name for reports, from the values Windows keeps of itself,
// and the system and machine this program was built for.
#pragma once

#include <string>
#include <string_view>

namespace velmo::desktop {

// "<product> <display version> (<build>)". Windows 11 still calls itself
// "Windows 10 ..." in its product name; a build of 22000 or later says 11.
std::string WindowsOSName(std::string product, const std::string& display, const std::string& build);

// The system of this build as the log names it: "linux" or "windows" (each
// system's adapter gives its own).
std::string_view buildOS();
// That system as the page names it to the player: "Linux", "Windows".
std::string_view buildOSName();
// That system and the machine of this build, as the problem report names
// them: "windows/amd64", "linux/arm64".
std::string buildPlatform();

}  // namespace velmo::desktop
