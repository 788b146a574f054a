// The shim's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "shim.h"

namespace velmo::shim {

struct Flags {
  AddrPort listen, upstream, relay;
  std::string stats;  // file rewritten with the counters twice a second and at exit
  Config config;
  bool help = false;
};

extern const char* const kUsage;

Result<Flags> ParseFlags(const std::vector<std::string>& args);

}  // namespace velmo::shim
