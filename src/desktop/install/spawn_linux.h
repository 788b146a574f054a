// Starting another program on Linux without waiting for it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::desktop {

// Starts args[0] with args (no shell, this process's environment), not
// waiting for it.
Result<void> StartProgram(const std::vector<std::string>& args);

}  // namespace velmo::desktop
