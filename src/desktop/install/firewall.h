// The firewall rule split mode's direct path needs: its listener, bound to
// the adapter's address, takes the connections that the direct path
// translates onto its address pool, and on a network Windows counts as
// public the firewall blocks them unless a rule lets them in. The rule is as
// narrow as the firewall allows: inbound TCP, to the installed executable
// only, from the pool's addresses only (the listener's port and the
// adapter's address change from session to session). Linux filters nothing
// of this by default: there both calls do nothing.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::desktop {

inline constexpr const char* kDirectPathRule = "Velmo: split mode's direct path";

// Adds the rule for exe (replacing one of the same name).
Result<void> AllowDirectPath(const std::string& exe);
// Removes the rule; none there is no error.
Result<void> RemoveDirectPathRule();

}  // namespace velmo::desktop
