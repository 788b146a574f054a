// The background-download bandwidth policy that a session lowers for its
// duration, and its undoing; with the packets' policy, what the uninstall
// undoes of a session whose copy it has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/core/state.h"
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

// What a session left on the system, undone by the uninstall once the copy
// that ran it has ended: the download policy's values st lists
// (RestoreUpdates) and, through clearPriority, the packets' policy, which is
// the program's own by name and goes whether or not st says a session set
// it (the session may have been another user's). What was undone leaves
// st's lists (Slowed, Priority); true when st changed. The first failure
// goes to *error when given.
bool UndoSessionPolicies(State& st, PolicyStore* store, const std::function<Result<void>()>& clearPriority,
                         std::optional<Error>* error = nullptr);

}  // namespace velmo::desktop
