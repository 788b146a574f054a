// Host-name look-up through the system's resolver, bounded: the resolver
// itself cannot be interrupted, so it runs on a thread of its own that the
// caller may leave behind.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo {

// host's addresses from the system's resolver, in the order it gives them,
// without repeats. Errc::NotFound when it cannot resolve the name,
// Errc::Timeout when bound passes first, the context's error when ctx ends
// first; in both of the last cases the look-up is left to finish in the
// background.
Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host, Duration bound);

}  // namespace velmo
