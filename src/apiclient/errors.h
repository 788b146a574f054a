// How callers tell service failures apart: by the service's machine code and
// by HTTP 401, found anywhere in an error chain, never by message text.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::apiclient {

// The code of the first service error record in the chain; empty when there
// is none.
std::string Code(const Error& err);

// True when the chain holds a service error record with HTTP status 401.
bool IsUnauthorized(const Error& err);

}  // namespace velmo::apiclient
