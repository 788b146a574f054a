// The tunnel adapter's IPv4 configuration: its address, MTU and metric, the
// on-link routes into it, host routes that keep chosen addresses on the
// physical adapter, and two tests on the route table (which adapter is the
// physical one, and whether another VPN's routes capture the traffic).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "netcfg/system.h"

namespace velmo::netcfg {

class RouteRecord;  // netcfg/record.h

// The adapter behind the default route outside the tunnel.
struct Physical {
  std::uint64_t LUID = 0;
  std::uint32_t Index = 0;
  IPAddr NextHop;  // 0.0.0.0 when the default route has none
  IPAddr Src;      // the adapter's IPv4 source address
  std::string Name;

  friend bool operator==(const Physical&, const Physical&) = default;
};

// The adapter whose routes capture the traffic; the zero value means none.
struct Captor {
  std::uint32_t Index = 0;
  std::string Name;

  friend bool operator==(const Captor&, const Captor&) = default;
};

// The adapter's configuration, made by Configure. Its caller serialises
// SetRoutes, the capabilities' setters and Close.
class Interface {
 public:
  virtual ~Interface() = default;
  // Removes every route and bypass route this configuration added.
  virtual Result<void> Close() = 0;
  // Brings the adapter's on-link routes to exactly these prefixes, their
  // host bits cleared; prefixes that are not IPv4 are left out (one line
  // in the log says how many).
  virtual Result<void> SetRoutes(const std::vector<Prefix>& prefixes) = 0;
};

// Optional capabilities of an Interface; test with dynamic_cast.
class Metricer {
 public:
  virtual ~Metricer() = default;
  virtual Result<void> SetMetric(std::uint32_t metric) = 0;
};

class Bypasser {
 public:
  virtual ~Bypasser() = default;
  // Keeps host routes for exactly these IPv4 addresses on the physical
  // adapter (IPv4-mapped ones as IPv4; others are left out, one line in the
  // log says how many, and 0.0.0.0 is ignored). On failure after the adapter was found, *found (when given)
  // receives it. Other adapters' routes to these hosts are deleted and
  // remembered, and added back as they were (origin, preferred source, the
  // priority they had) when a host leaves the list or at Close; only routes
  // of the main table are taken, so they go back there.
  virtual Result<Physical> SetBypass(const std::vector<IPAddr>& addresses, Physical* found = nullptr) = 0;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual Result<Captor> CapturedBy() = 0;
};

// Configures the TUN adapter luid: its one address, its MTU (automatic metric
// off, metric 0) and the on-link routes. The id is the one the device gives
// (wg::InterfaceOf), never one looked up by name; an id of no interface, or
// of one that is not virtual, is refused.
// With a record, what the bypass changes outside the adapter is written to
// it first (netcfg/record.h). Without a logger, the program's logs.
Result<std::unique_ptr<Interface>> Configure(std::shared_ptr<System> sys, std::uint64_t luid, const Prefix& address,
                                             std::uint32_t mtu, const std::vector<Prefix>& routes,
                                             std::shared_ptr<RouteRecord> record = nullptr, Logger log = {});

// 0.0.0.0/1 and 128.0.0.0/1.
const std::vector<Prefix>& halfDefaultRoutes();

// The physical adapter: the default route outside the tunnel adapter, not
// VPN-like first, then the lowest metric, then the table's order.
Result<Physical> defaultRoute(System& sys, std::uint64_t tunnel);

bool looksLikeVPN(std::uint32_t if_type, std::string_view alias, std::string_view description);

// The number of IPv4 addresses in the union of the prefixes.
std::uint64_t covered(const std::vector<Prefix>& prefixes);

// The adapter whose routes capture more than half of the IPv4 space ahead of
// the tunnel's half-default routes; the zero Captor when none does. It also
// reads the policy rules and, through TableRoutes, the tables of the general
// rules consulted before the main table reaches the /1 routes (a main rule
// with suppress_prefixlength 0 still reaches them): such a table's routes, a
// default route included, count as ahead of the tunnel's whatever their
// metric. Rules for marked, sourced or otherwise selected packets do not
// count; an inverted one ("not fwmark") does.
Result<Captor> capturedBy(System& sys, std::uint64_t tunnel);

}  // namespace velmo::netcfg
