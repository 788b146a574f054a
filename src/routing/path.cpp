/*
 * Looks a node id up among a path's hops, comparing whole ids.
 */
#include "routing/path.h"

#include <algorithm>

namespace velmo::routing {

bool Path::Contains(std::string_view node) const { return std::ranges::find(Hops, node) != Hops.end(); }

}  // namespace velmo::routing
