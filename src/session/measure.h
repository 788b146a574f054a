// Measurements of a path before traffic goes over it: each of the service's
// edges by UDP echo to its probe address, and the direct path to a game
// region by ICMP echo to the region's probe target. The direct measurement
// also recognises another VPN on this computer that answers pings in place of
// the game's servers.
//
// Every function takes the caller's context, which bounds all of its network
// work; cancelling it ends the runs early with what they measured so far.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "probe/stats.h"
#include "routing/metrics.h"

namespace velmo::apiclient {
class Client;
}

namespace velmo::session {

// "a local VPN answers pings in place of the server": a public address
// answered faster than any real path could. Tell it by IsLocalVPN.
Error errLocalVPN();
bool IsLocalVPN(const Error& e);

// A run's summary as metrics: the mean round trip, jitter, the 95th
// percentile and the loss with one lost echo forgiven.
routing::Metrics metricsOf(const probe::Summary& s);

// 25 UDP echoes of 100 bytes, 10 ms apart, 700 ms time-out, to an edge's
// probe address ("host:port"). "no replies" when none was answered.
Result<routing::Metrics> MeasureEdge(const Context& ctx, const std::string& addr);

// 25 ICMP echoes with 64-byte payloads, 20 ms apart, 1 s time-out, to target
// (an IP address; an IPv4-mapped one is measured as IPv4) from src (unset: the
// system chooses). "no replies" when none was answered; errLocalVPN when a
// global, non-private target answered within 2 ms on average.
Result<routing::Metrics> MeasureDirectFrom(const Context& ctx, const std::string& target, const IPAddr& src);
Result<routing::Metrics> MeasureDirect(const Context& ctx, const std::string& target);

// The edges one measurement takes at most from the service's list.
inline constexpr std::size_t kEdgesPerRound = 64;

// Measures the edges of the service's list but the excluded ids, kAtOnce
// (base/bounded.h) at a time and at most kEdgesPerRound of them: those with a
// round trip in nearest (ms, as measured before) first, nearest first, then
// the others in the service's order. The answers come in edge id order. "no
// edge answered" when the list had edges and none could be measured; a
// failed list request comes back as it is; a measurement that this computer
// could not make (Errc::Exhausted: out of descriptors or memory) fails the
// whole call. The caller's context bounds the whole call (the session gives
// it a deadline of its own).
Result<std::vector<apitypes::EdgeProbe>> ProbeEdges(const Context& ctx, apiclient::Client& client,
                                                    const std::vector<std::string>& exclude,
                                                    const std::map<std::string, double>& nearest = {});

// Measures the direct path to each target of the request (its apps, or else
// its game and region), kAtOnce at a time, through the first probe target of
// the region, when
// that one is "icmp"; targets that cannot be measured are left out. The
// results come in order of game id "/" region id; the flag tells that another
// VPN answered in place of at least one game server. Never fails as a whole.
std::pair<std::vector<apitypes::DirectProbe>, bool> ProbeDirectFrom(const Context& ctx, apiclient::Client& client,
                                                                    const IPAddr& src, const Logger& log,
                                                                    const apitypes::ConnectRequest& request);
std::pair<std::vector<apitypes::DirectProbe>, bool> ProbeDirectChecked(const Context& ctx, apiclient::Client& client,
                                                                       const Logger& log,
                                                                       const apitypes::ConnectRequest& request);

}  // namespace velmo::session
