/*
 * Gives a Windows build its system names; buildPlatform starts with buildOS.
 */
#include "desktop/core/osname.h"

namespace velmo::desktop {

std::string_view buildOS() { return "windows"; }
std::string_view buildOSName() { return "Windows"; }

}  // namespace velmo::desktop
