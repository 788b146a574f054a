/*
 * Measures the paths to the edges and to the game servers and turns the probe runs into routing
 * metrics. Edges come from the service's list and are probed over UDP; game servers come from the
 * rules of the requested games and are probed by ICMP. Both kinds of run pass through FromRun,
 * which rejects failed and unanswered runs, and then metricsOf. The measurements run side by side
 * up to a bound, so the results are sorted before they are returned. A target that fails is
 * normally left out of the list, while a local VPN's answer and exhausted resources are reported
 * apart.
 */
#include "session/measure.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "apiclient/client.h"
#include "base/bounded.h"
#include "probe/dial.h"
#include "probe/hostport.h"
#include "probe/icmpecho.h"
#include "probe/run.h"
#include "probe/udpecho.h"

namespace velmo::session {

namespace {

using namespace std::chrono_literals;

// An empty payload whose type is the mark: errLocalVPN attaches it and IsLocalVPN looks for it, so
// the error's text can change without breaking the check.
struct LocalVPN {};

// 25 sends at 10 ms spacing span 240 ms, so with 700 ms for the last answer a run takes up to
// about 0.94 s.
const probe::RunConfig kEdgeRun{.Interval = 10ms, .Count = 25, .Timeout = 700ms};
const probe::RunConfig kDirectRun{.Interval = 20ms, .Count = 25, .Timeout = 1s};
constexpr std::size_t kEdgeRequest = 100;
constexpr std::size_t kDirectPayload = 64;
constexpr double kLocalVPNMs = 2;

// Global unicast and not private: an address that only a real, distant
// server can hold.
bool PublicTarget(const IPAddr& ip) {
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast()) return false;
  if (ip.Is4() && ip.As4() == 0xFFFFFFFFu) return false;
  return !ip.IsPrivate();
}

// A run's own error goes first. A run that ended well but got no answer is a failure too, as its
// mean would describe nothing.
Result<routing::Metrics> FromRun(const probe::Summary& s, Result<void> run) {
  if (!run) return Fail(run.error());
  if (s.Received == 0) return Fail(Errc::Unavailable, "no replies");
  return metricsOf(s);
}

}  // namespace

Error errLocalVPN() {
  return Error::WithPayload(Errc::Protocol, "a local VPN answers pings in place of the server", LocalVPN{});
}

bool IsLocalVPN(const Error& e) { return e.Find<LocalVPN>() != nullptr; }

routing::Metrics metricsOf(const probe::Summary& s) {
  routing::Metrics m;
  m.RTTMs = s.MeanMs;
  m.JitterMs = s.JitterMs;
  m.P95Ms = s.P95Ms;
  int lost = s.Sent - s.Received;
  // One lost probe is forgiven. Of 25 sent, 24 answers give 0 percent and 22 answers give 100 * (3
  // - 1) / 25 = 8 percent.
  m.LossPct = (lost < 2 || s.Sent == 0) ? 0 : 100.0 * (lost - 1) / s.Sent;
  return m;
}

Result<routing::Metrics> MeasureEdge(const Context& ctx, const std::string& addr) {
  // Checks the form of the address only, so a malformed one fails before a socket is opened. The
  // dial takes the whole string.
  if (auto hp = probe::SplitHostPort(addr); !hp) return Fail(hp.error());
  auto p = probe::DialUDPEcho(ctx, addr, kEdgeRequest);
  if (!p) return Fail(p.error());
  auto [summary, run] = probe::Measure(ctx, **p, nullptr, kEdgeRun);
  return FromRun(summary, std::move(run));
}

Result<routing::Metrics> MeasureDirectFrom(const Context& ctx, const std::string& target, const IPAddr& src) {
  auto parsed = IPAddr::Parse(target);
  if (!parsed) return Fail(parsed.error());
  // An IPv4-mapped target goes out over IPv4, so it must be spoken to in
  // ICMPv4 and judged as the IPv4 address it is.
  IPAddr ip = parsed->Unmap();
  auto conn = probe::DialICMPFrom(ip, src);
  if (!conn) return Fail(conn.error());
  auto p = probe::NewICMPEcho(std::move(*conn), !ip.Is4(), kDirectPayload);
  if (!p) return Fail(p.error());
  auto [summary, run] = probe::Measure(ctx, **p, nullptr, kDirectRun);
  auto m = FromRun(summary, std::move(run));
  if (!m) return m;
  // A distant public server cannot answer within 2 ms on average, so something on this computer
  // did. A private address is exempt, since a server on the local network can be that fast.
  if (summary.MeanMs < kLocalVPNMs && PublicTarget(ip)) return Fail(errLocalVPN());
  return m;
}

Result<routing::Metrics> MeasureDirect(const Context& ctx, const std::string& target) {
  return MeasureDirectFrom(ctx, target, IPAddr());
}

Result<std::vector<apitypes::EdgeProbe>> ProbeEdges(const Context& ctx, apiclient::Client& client,
                                                    const std::vector<std::string>& exclude,
                                                    const std::map<std::string, double>& nearest) {
  auto edges = client.Edges(ctx);
  if (!edges) return Fail(edges.error());
  // Points into the list held by edges, which stays unchanged until the function returns.
  std::vector<const apitypes::EdgeInfo*> todo;
  for (const auto& e : *edges)
    if (std::find(exclude.begin(), exclude.end(), e.ID) == exclude.end()) todo.push_back(&e);
  // A list of any length costs one round of a bounded size: the edges known
  // to be near, then the service's order.
  auto rtt = [&](const apitypes::EdgeInfo* e) {
    auto it = nearest.find(e->ID);
    return it == nearest.end() ? std::optional<double>() : std::optional<double>(it->second);
  };
  // Edges with a known round trip come first, the shortest leading; the others and ties keep the
  // service's order. With b at 30 ms and a at 40 ms, the list a, c, b becomes b, a, c.
  std::stable_sort(todo.begin(), todo.end(), [&](const auto* a, const auto* b) {
    auto ra = rtt(a), rb = rtt(b);
    if (ra.has_value() != rb.has_value()) return ra.has_value();
    return ra && *ra < *rb;
  });
  if (todo.size() > kEdgesPerRound) todo.resize(kEdgesPerRound);
  // One slot per edge, so the parallel measurements write to separate elements and need no lock.
  std::vector<std::optional<Result<routing::Metrics>>> got(todo.size());
  // A refused thread only slows the run down: every edge is measured all
  // the same.
  (void)ForEachBounded(todo.size(), kAtOnce, [&](std::size_t i) { got[i] = MeasureEdge(ctx, todo[i]->Probe); });
  std::vector<apitypes::EdgeProbe> out;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const auto& m = *got[i];
    // This computer out of descriptors or memory says nothing of the edge:
    // no list at all rather than one that shows answering edges as down.
    if (!m && m.error().Is(Errc::Exhausted)) return Fail("measure edges", m.error());
    if (m) out.push_back(apitypes::EdgeProbe{todo[i]->ID, *m});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Edge < b.Edge; });
  // An empty list from the service is a valid empty result. A list whose edges were all excluded
  // or silent is an error.
  if (out.empty() && !edges->empty()) return Fail(Errc::Unavailable, "no edge answered");
  return out;
}

std::pair<std::vector<apitypes::DirectProbe>, bool> ProbeDirectFrom(const Context& ctx, apiclient::Client& client,
                                                                    const IPAddr& src, const Logger& log,
                                                                    const apitypes::ConnectRequest& request) {
  std::vector<apitypes::AppTarget> targets = request.Apps;
  // A request without apps is measured as one target made of its own game and region.
  if (targets.empty()) targets.push_back(apitypes::AppTarget{request.Game, request.Region, ""});

  std::erase_if(targets, [](const apitypes::AppTarget& t) { return t.Game.empty(); });  // no game has rules under an empty id
  // Guards the results and the VPN flag, which the parallel calls below share.
  std::mutex mu;
  std::vector<apitypes::DirectProbe> out;
  bool local_vpn = false;
  // Like the edges: a refused thread only slows the run down.
  (void)ForEachBounded(targets.size(), kAtOnce, [&](std::size_t i) {
    const apitypes::AppTarget& t = targets[i];
    auto game = client.Rules(ctx, t.Game, 0);
    if (!game || !*game) return;
    std::string region = t.Region;
    // An empty region is filled in when the game has exactly one; with several there is no telling
    // which is meant.
    if (region.empty() && (*game)->Regions.size() == 1) region = (*game)->Regions[0].ID;
    const rules::Region* r = (*game)->Region(region);
    // Only the region's first probe is considered, and it has to be an ICMP one.
    if (!r || r->Probes.empty() || r->Probes[0].Method != "icmp") return;
    const std::string& addr = r->Probes[0].Address;
    auto m = MeasureDirectFrom(ctx, addr, src);
    const std::string& id = (*game)->ID;
    if (!m && IsLocalVPN(m.error())) {
      log.Warn("another VPN answers in place of the game server", {{"game", id}, {"region", region}, {"target", addr}});
      std::lock_guard lk(mu);
      local_vpn = true;
      return;
    }
    if (!m) {
      log.Debug("direct path not measured", {{"game", id}, {"region", region}, {"error", m.error()}});
      return;
    }
    // Taken after the measurement, so a slow target does not hold up the others.
    std::lock_guard lk(mu);
    out.push_back(apitypes::DirectProbe{id, region, *m});
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Game + "/" + a.Region < b.Game + "/" + b.Region; });
  return {std::move(out), local_vpn};
}

std::pair<std::vector<apitypes::DirectProbe>, bool> ProbeDirectChecked(const Context& ctx, apiclient::Client& client,
                                                                       const Logger& log,
                                                                       const apitypes::ConnectRequest& request) {
  // An empty source address means that the caller asks for no particular one.
  return ProbeDirectFrom(ctx, client, IPAddr(), log, request);
}

}  // namespace velmo::session
