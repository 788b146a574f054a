// Split mode of a session: the adapter takes all IPv4 traffic through the two
// half-default routes and the split device between it and the tunnel device
// sorts each flow by its owning program, the picked ones into the tunnel and
// the rest out of the physical adapter. The service's own nodes (API, edges,
// their echo ports, the relay) and the held addresses of the start are kept
// off the adapter by host routes through the physical gateway.
//
// The peer carries 0.0.0.0/0 (a refresh on the same peer sets no allowed
// prefixes). The adapter needs the Bypasser capability, else "split tunnel:
// this system cannot keep our nodes off the tunnel"; a failed metric is only
// logged. Node names are looked up IPv4-only within kKeepLookup; a failure
// adds nothing. Every re-application (setRoutes with the reason "start",
// "refresh", "hold", "failover" or "follow") first sets the host routes
// (keepOff: kept nodes, held addresses of the start still held, the edge,
// the relay), then gives the device its tunnel table (the reply's prefixes
// less the held addresses, plus each followed address not held) and its
// block table (the Block prefixes outside the reply's). SetHold in split
// mode compares the lists, not the prefixes. The adapter task (every
// kAdapterWatch, under `change`) re-applies the host routes with "watch" and
// asks CapturedBy, emitting "captured" or "released" outside `change`; Close
// joins it with the health task before the disconnect. The system stack
// routes its own pool into the adapter (split/stack.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "netcfg/netcfg.h"
#include "split/device.h"
#include "split/system.h"
#include "wg/tun/tun.h"

namespace velmo::session {

struct Env;
struct Options;

inline constexpr std::uint32_t kSplitMetric = 9999;
inline constexpr Duration kKeepLookup = std::chrono::seconds(5);
inline constexpr Duration kAdapterWatch = std::chrono::seconds(3);

// One split-mode session's tunnel side. Everything but captor is changed
// only under the session's `change` (or by Start before any task runs);
// captor only by the adapter task.
struct SplitTunnel {
  std::shared_ptr<split::Device> dev;
  std::shared_ptr<split::System> sys;
  std::vector<Prefix> block;
  netcfg::Bypasser* bypass = nullptr;  // of the adapter configuration
  std::vector<IPAddr> keep;            // the service's nodes, fixed at the start
  std::vector<IPAddr> before;          // held addresses of the start still held
  Logger log;
  std::vector<IPAddr> follow;          // sorted; always through the tunnel
  netcfg::Physical phys;               // the physical adapter last seen
  netcfg::Capturer* capture = nullptr; // absent when the configuration has none
  netcfg::Captor captor;               // the adapter capturing the routes at the last check

  // Configures the adapter for split mode: address and MTU, metric 9999,
  // the bypass routes and the device's tables, then the half-default routes.
  Result<std::unique_ptr<netcfg::Interface>> configure(Env& env, wg::Tun& adapter,
                                                       const apitypes::ConnectResponse& reply,
                                                       const std::vector<IPAddr>& held);
  // The bypass routes again, then the device's tunnel and block tables.
  Result<void> setRoutes(const apitypes::ConnectResponse& reply, const std::vector<IPAddr>& held,
                         const char* reason);
  // The bypass routes again; follows a change of the physical adapter.
  Result<void> keepOff(const apitypes::ConnectResponse& reply, const std::vector<IPAddr>& held, const char* reason);

  // What the device gets: the tunnel prefixes and the block prefixes.
  std::vector<Prefix> tunnelPrefixes(const apitypes::ConnectResponse& reply, const std::vector<IPAddr>& held) const;
  std::vector<Prefix> blockPrefixes(const apitypes::ConnectResponse& reply) const;
};

// Builds the split tunnel on the adapter's TUN device: the system side with
// the options' programs, the split device, the kept addresses.
Result<std::unique_ptr<SplitTunnel>> newSplitTunnel(const Context& ctx, Env& env, std::shared_ptr<wg::Tun> tun,
                                                    const apitypes::ConnectResponse& reply, const Options& opts);

// The service's node addresses to keep off the tunnel (repeats possible):
// every edge's endpoint and probe, then the API's host.
std::vector<IPAddr> keepAddrs(const Context& ctx, Env& env);

// The IPv4 addresses of a host name, or the address itself; empty on failure.
std::vector<IPAddr> lookup(const Context& ctx, Env& env, const std::string& host);

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), brackets
// of an IPv6 literal removed; empty when the text has none.
std::string urlHost(std::string_view url);

}  // namespace velmo::session
