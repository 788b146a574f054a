// The background-download bandwidth policy that a session lowers for its
// duration, and its undoing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/core/sys.h"

namespace velmo::desktop {

// The values a session sets, by name.
const std::vector<std::pair<std::string, std::uint32_t>>& UpdatePolicy();

// Sets each value of the table that is absent or not an integer; gives the
// names it set (with the error of the value it could not set). A store of
// nullptr (no such policy here) sets nothing.
std::pair<std::vector<std::string>, std::optional<Error>> SlowUpdates(PolicyStore* store);

// Removes those of names that are in the table and still hold what the table
// sets; names outside the table and values changed meanwhile are left.
Result<void> RestoreUpdates(PolicyStore* store, const std::vector<std::string>& names);

}  // namespace velmo::desktop
