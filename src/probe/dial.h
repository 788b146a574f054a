// Opening the sockets of the probers (implemented per operating system).
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "probe/prober.h"

namespace velmo::probe {

// A UDP socket connected to addr ("host:port"; a name is resolved and its
// first address used, within ctx and at most kLookupBound). An IPv4-mapped
// address is dialled as IPv4.
Result<std::unique_ptr<Conn>> DialUDP(const Context& ctx, std::string_view addr);

inline constexpr Duration kLookupBound = std::chrono::seconds(5);

// A connection for ICMP echo to target. An IPv4 target (also in its mapped
// form) uses IPv4: the unprivileged ping socket ("udp4") when the system
// allows it, else a raw socket ("ip4:icmp"); any other target IPv6 ("udp6",
// else "ip6:ipv6-icmp"). The socket is bound to src, or to the unspecified
// address when src is unset. Writes go to the target; reads return only
// datagrams from the target, as ICMP messages (IP header removed).
Result<std::unique_ptr<Conn>> DialICMPFrom(const IPAddr& target, const IPAddr& src = {});

}  // namespace velmo::probe
