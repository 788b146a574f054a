// A trace source with a second one to fall back on.
#pragma once

#include <memory>

#include "base/log.h"
#include "learn/trace.h"

namespace velmo::learn {

// Starts sessions with primary until it first cannot start one for a reason
// other than the name being in use; from then on with fallback, after one
// log line saying why.
std::shared_ptr<TraceSource> WithFallback(std::shared_ptr<TraceSource> primary, std::shared_ptr<TraceSource> fallback,
                                          Logger log);

}  // namespace velmo::learn
