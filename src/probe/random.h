// The secure random source of the probers' sessions (Windows:
// BCryptGenRandom, random_windows.cpp).
#pragma once

#include <cstdint>

#include "base/error.h"

namespace velmo::probe {

// Eight bytes from the system's secure random generator, big-endian.
Result<std::uint64_t> RandomSession();

}  // namespace velmo::probe
