// Errors of failed system calls that report by errno, for the Linux
// adapters.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velmo {

// The kind of a failed file call's errno: Errc::NotFound for a missing
// file, Errc::Permission when it is not allowed, Errc::IO for the rest.
Errc FileErrc(int err);

// The error of a failed file call: of kind FileErrc(err), its text what,
// ": " and the system's text of err.
Error FileError(std::string_view what, int err);

}  // namespace velmo
