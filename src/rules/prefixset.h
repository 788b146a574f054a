// Lists of address prefixes taken as sets of addresses.
//
// The normal form of a list: only valid prefixes, IPv4 ones in their IPv4
// form (never IPv4-mapped), no host bits, none inside another, no two that are
// the halves of one larger prefix, ordered by address (IPv4 before IPv6) and,
// for equal addresses, shorter first.
#pragma once

#include <vector>

#include "base/netaddr.h"

namespace velmo::rules {

// The list in normal form. Invalid prefixes are dropped; an IPv4-mapped
// prefix becomes the IPv4 prefix of its address with 96 bits fewer (one
// shorter than /96 has no IPv4 form and is dropped).
std::vector<Prefix> Aggregate(const std::vector<Prefix>& list);

// The addresses of a that lie in no prefix of b, in normal form. b is taken as
// it stands: an entry of the other family, or an IPv4-mapped entry against
// IPv4 prefixes, removes nothing. Where an IPv6 prefix of a is cut inside the
// IPv4-mapped range ::ffff:0:0/96, the pieces there are left out rather than
// turned into IPv4 prefixes. The work grows with the prefixes of b that fall
// inside a and their depth below them, not with the number of addresses.
std::vector<Prefix> Subtract(const std::vector<Prefix>& a, const std::vector<Prefix>& b);

// The prefix's last address (every host bit set); unset for an invalid prefix.
IPAddr lastAddr(const Prefix& p);

}  // namespace velmo::rules
