/*
 * Gives a Linux build its system names; buildPlatform starts with buildOS.
 */
#include "desktop/core/osname.h"

namespace velmo::desktop {

std::string_view buildOS() { return "linux"; }
std::string_view buildOSName() { return "Linux"; }

}  // namespace velmo::desktop
