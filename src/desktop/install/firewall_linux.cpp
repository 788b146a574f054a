/*
 * Both calls report success at once, so callers need no platform check.
 */
#include "desktop/install/firewall.h"

namespace velmo::desktop {

Result<void> AllowDirectPath(const std::string&) { return {}; }
Result<void> RemoveDirectPathRule() { return {}; }

}  // namespace velmo::desktop
