// What the adapter configuration needs of the operating system's IPv4 stack:
// interface rows and settings, the unicast address table and the main route
// table. The Linux adapter speaks rtnetlink (system_linux.cpp); FakeSystem
// (fake_system.h) keeps the same tables in memory for tests.
//
// Interfaces are named by a 64-bit id: Windows' interface LUID, the interface
// index on Linux. A route's metric is its own metric; the metric the stack
// compares is that plus its interface's metric (Link::metric). Linux has no
// interface metric: there a link reports 0 and a route reports its whole
// priority, while the metric written with SetSettings is added to the
// priority of every route on that link, and changing it moves the link's
// routes already there to the new priority.
//
// A link's type is IANA's ifType: Linux maps ARPHRD_PPP to PPP, TUN and
// WireGuard links to "proprietary virtual" and IP tunnels to "tunnel".
// Errors: EEXIST is Errc::Exists; ESRCH, ENOENT and ENODEV are
// Errc::NotFound (Windows: 5010 and 1168), which the route setters take as
// success. A deletion names destination, interface and next hop; the Linux
// kernel then removes the first matching route at any priority.
//
// The Linux System talks to the network namespace it was made in (its
// namespace tests, root only, enter a namespace of their own on a thread and
// build TUN devices and a veth pair there). The Windows System
// (system_windows.cpp, rows translated in rows_windows.h) is the IP Helper;
// without its readers there is no System, a missing writer fails its own call
// with Errc::Unsupported (wine has no route or address writers and no IPv4
// settings table). Windows has no rules: Rules is empty and TableRoutes is
// the main table; route origins above a byte read as 255.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::netcfg {

// IANA interface types (ifType) that the VPN test looks at.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePPP = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypePropVirtual = 53;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

struct Link {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  std::string name;         // the name the system shows (Linux: the interface name)
  std::string description;  // free text (Linux: the interface alias, IFLA_IFALIAS)
  std::uint32_t type = kIfTypeOther;  // IANA ifType
  std::string kind;         // driver kind (Linux: IFLA_INFO_KIND: "tun", "veth", ...)
  bool up = false;          // operationally up
  bool ipv4 = false;        // has IPv4 settings
  std::uint32_t metric = 0; // IPv4 interface metric
};

// One IPv4 route of the main table. Routes are told apart by destination,
// interface and next hop; an unset or 0.0.0.0 next hop means on-link. The
// origin and the preferred source come with a route read from the system, so
// that a route taken away can be put back as it was.
struct Route {
  Prefix dst;
  std::uint64_t luid = 0;
  IPAddr next_hop;
  std::uint32_t metric = 0;
  std::uint8_t protocol = 0;  // who made it (Linux: RTPROT_*); 0: a static route of ours
  IPAddr source;              // the preferred source address; unset: none

  friend bool operator==(const Route&, const Route&) = default;
};

// Route tables as Linux numbers them; a system without policy rules has only
// the main table.
inline constexpr std::uint32_t kMainTable = 254;
inline constexpr std::uint32_t kLocalTable = 255;

// One IPv4 policy rule that looks routes up in a table (Linux: `ip rule`).
struct Rule {
  std::uint32_t priority = 0;
  std::uint32_t table = kMainTable;
  // Applies to any packet: no source, destination, interface, mark or other
  // selector, or an inverted one ("not fwmark"), which leaves out only a few.
  bool general = true;
  // Routes of this prefix length or shorter are passed over; -1: none are.
  int suppress_prefixlen = -1;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Duplicate-address states, numbered as Windows numbers them.
enum class DadState : int { Invalid = 0, Tentative = 1, Duplicate = 2, Deprecated = 3, Preferred = 4 };

// One IPv4 unicast address of an interface.
struct Address {
  std::uint64_t luid = 0;
  Prefix prefix;                 // the address with its prefix length
  bool skip_as_source = false;   // Linux: a secondary address
  DadState dad = DadState::Preferred;
};

// An interface's IPv4 settings.
struct Settings {
  std::uint32_t mtu = 0;
  bool auto_metric = true;
  std::uint32_t metric = 0;
};

class System {
 public:
  virtual ~System() = default;

  virtual Result<std::vector<Link>> Links() = 0;
  // Errc::NotFound when the interface is missing or has no IPv4 settings.
  virtual Result<Settings> GetSettings(std::uint64_t luid) = 0;
  // Writes MTU and metric. On Linux the write also brings the link up, as a
  // Windows adapter is up once it exists, and moves the priorities of the
  // link's routes by the change of metric.
  virtual Result<void> SetSettings(std::uint64_t luid, const Settings& s) = 0;
  // Leaves exactly this one IPv4 address on the interface.
  virtual Result<void> SetAddresses(std::uint64_t luid, const Prefix& address) = 0;
  virtual Result<std::vector<Address>> Addresses() = 0;
  // The main table's IPv4 routes, in the system's order.
  virtual Result<std::vector<Route>> Routes() = 0;
  // The IPv4 rules that look up a table, in the order they are consulted;
  // empty where the system has none.
  virtual Result<std::vector<Rule>> Rules() = 0;
  // The IPv4 routes of one table (kMainTable: as Routes).
  virtual Result<std::vector<Route>> TableRoutes(std::uint32_t table) = 0;
  // Errc::Exists when the same route (destination, interface, next hop) is
  // already there.
  virtual Result<void> AddRoute(const Route& r) = 0;
  // Deletes the route with this destination, interface and next hop (the
  // metric is not compared); Errc::NotFound when there is none.
  virtual Result<void> DeleteRoute(const Route& r) = 0;
};

struct SystemOptions {
  // Limit of every single request to the system.
  Duration timeout = std::chrono::seconds(5);
};

// The system's IPv4 stack in the caller's network namespace.
Result<std::shared_ptr<System>> NewSystem(SystemOptions opts = {});

}  // namespace velmo::netcfg
