#include "desktop/core/osname.h"

namespace velmo::desktop {

std::string_view buildOS() { return "linux"; }

}  // namespace velmo::desktop
