// The system's resolver behind LookupHost (lookup_linux.cpp: getaddrinfo;
// lookup_windows.cpp: GetAddrInfoW).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace velmo::detail {

// One blocking look-up of host: its addresses in the resolver's order,
// without repeats; or the resolver's own text of why there are none.
std::expected<std::vector<IPAddr>, std::string> ResolveHost(const std::string& host);

// The addresses of a resolver's answer list, without repeats (shared by both
// forms, whose address records have the same layout).
template <class AddrInfo, class In4, class In6>
std::vector<IPAddr> AddressesOf(const AddrInfo* res, int inet, int inet6) {
  std::vector<IPAddr> addrs;
  for (const AddrInfo* ai = res; ai; ai = ai->ai_next) {
    IPAddr a;
    if (ai->ai_family == inet) {
      a = IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const In4*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == inet6) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const In6*>(ai->ai_addr)->sin6_addr, 16);
      a = IPAddr::V6(b);
    }
    bool seen = false;
    for (const IPAddr& x : addrs) seen |= x == a;
    if (a.IsValid() && !seen) addrs.push_back(a);
  }
  return addrs;
}

}  // namespace velmo::detail
