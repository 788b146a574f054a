// Splitting "host:port" texts ("1.2.3.4:7", "[::1]:7", "edge.example:7").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::probe {

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

// The host must not be empty; an IPv6 host must be in brackets; the port is
// a decimal number up to 65535.
Result<HostPort> SplitHostPort(std::string_view addr);

}  // namespace velmo::probe
