// The HTTP transport's fallback name resolution: a small DNS client of our
// own (one A query over UDP to a given server). The system's resolver is
// asked through LookupHost (base/lookup.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::apiclient {

// The query for host's IPv4 addresses (type A, class IN, recursion desired).
Result<std::string> BuildQueryA(std::uint16_t id, std::string_view host);

// The IPv4 addresses of a reply to the query with this id, in the order
// given. Errc::Protocol for a malformed reply or one that is not ours,
// Errc::NotFound for a name error or a reply without addresses.
Result<std::vector<IPAddr>> ParseReplyA(std::string_view reply, std::uint16_t id);

// Asks server for host's IPv4 addresses, resending the query while no reply
// comes, for at most bound (and no longer than ctx lives).
Result<std::vector<IPAddr>> LookupA(const Context& ctx, const AddrPort& server, std::string_view host, Duration bound);

}  // namespace velmo::apiclient
