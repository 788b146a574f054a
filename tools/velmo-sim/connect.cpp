/*
 * Turns a connect request into a tunnel description in three steps: list the targets, choose an
 * edge, then collect the prefixes routed through it. The steps are free functions over the
 * scenario and the request, and Service::connect joins them with the plan, the scripted answer and
 * the device. The edge has to be chosen before the routes, because they include its gateway and
 * exit. Refusals travel as errors with an HTTP status and code inside, which connect unpacks into
 * the answer. The device record is changed only once nothing can be refused any more.
 */
#include "connect.h"

#include <algorithm>

#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "service.h"

namespace velmo::sim {

namespace {

Error APIFail(int status, const std::string& code, const std::string& message) {
  return Error::WithPayload(Errc::Invalid, message, APIError{status, code});
}

// Keeps the order of first appearance. Only equal prefixes are merged; one that lies inside
// another is still added.
void AddPrefix(std::vector<Prefix>& list, const Prefix& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

routing::Path PathOf(const EdgeSpec& e) { return routing::Path{.Hops = {e.ID, e.Exit}, .Cost = 1}; }

}  // namespace

std::vector<apitypes::AppTarget> TargetsOf(const apitypes::ConnectRequest& req) {
  // A list of apps wins, and the game and region beside it are then ignored. With neither, the
  // session gets just the tunnel's own prefixes.
  if (!req.Apps.empty()) return req.Apps;
  if (req.Game.empty()) return {};
  return {apitypes::AppTarget{.Game = req.Game, .Region = req.Region}};
}

Result<Routed> RouteTargets(const Scenario& sc, const EdgeSpec& edge, const IPAddr& gateway,
                            const std::vector<apitypes::AppTarget>& targets) {
  Routed out;
  for (const auto& p : sc.Tunnel.AllowedIPs) AddPrefix(out.allowed, p);
  if (std::none_of(out.allowed.begin(), out.allowed.end(), [&](const Prefix& p) { return p.Contains(gateway); }))
    AddPrefix(out.allowed, Prefix(gateway, gateway.BitLen()));
  for (const auto& t : targets) {
    apitypes::AppRoute route{.Game = t.Game, .Region = t.Region, .Exit = edge.Exit, .Path = PathOf(edge)};
    // Tested before the game lookup, since the scenario need not have a game of this name.
    if (t.Game == "programs") {
      route.Name = "Programs";
      out.apps.push_back(route);
      continue;
    }
    auto g = std::find_if(sc.Games.begin(), sc.Games.end(), [&](const GameSpec& x) { return x.ID == t.Game; });
    if (g == sc.Games.end()) return Fail(APIFail(404, "unknown_game", Cat("unknown game ", Quote(t.Game))));
    route.Name = g->Name;
    bool found = false;
    for (const auto& r : g->Regions) {
      if (!t.Region.empty() && r.ID != t.Region) continue;
      found = true;
      for (const auto& p : r.Prefixes) {
        // A prefix shared by two targets appears once in the session's list but in both targets'
        // routes.
        AddPrefix(out.allowed, p);
        AddPrefix(route.AllowedIPs, p);
      }
    }
    // Only a region asked for by name can be unknown; a game without regions is accepted and gets
    // no prefixes.
    if (!found && !t.Region.empty())
      return Fail(APIFail(404, "unknown_region", Cat("game ", t.Game, " has no region ", Quote(t.Region))));
    out.apps.push_back(route);
  }
  return out;
}

std::optional<std::size_t> ChooseEdge(const Scenario& sc, const apitypes::ConnectRequest& req,
                                      const std::set<std::string>& hidden, const std::string& forced) {
  const auto& edges = sc.Edges;
  auto index = [&](const std::string& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < edges.size(); ++i)
      if (edges[i].ID == id) return i;
    return std::nullopt;
  };
  // A script's choice does not go through usable, so it can send a device to a hidden or excluded
  // edge.
  if (!forced.empty()) return index(forced);
  auto usable = [&](std::size_t i) {
    const auto& id = edges[i].ID;
    return !hidden.contains(id) && std::find(req.ExcludeEdges.begin(), req.ExcludeEdges.end(), id) == req.ExcludeEdges.end();
  };
  // A requested edge that is unknown, hidden or excluded is no error; the choice goes on as if
  // none had been asked for.
  if (!req.Edge.empty())
    if (auto i = index(req.Edge); i && usable(*i)) return i;
  auto measured = [&](std::size_t i) -> const apitypes::EdgeProbe* {
    for (const auto& p : req.Probes)
      if (p.Edge == edges[i].ID) return &p;
    return nullptr;
  };
  // With edges a, b, c, where b measured 40 ms and c 20 ms, "order" gives b and otherwise c wins;
  // with no measurements it is a. On a tie the earlier edge stays.
  std::optional<std::size_t> first, best;
  double best_rtt = 0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!usable(i)) continue;
    if (!first) first = i;
    const auto* m = measured(i);
    if (!m) continue;
    if (sc.Choice == "order") return i;
    if (!best || m->Metrics.RTTMs < best_rtt) {
      best = i;
      best_rtt = m->Metrics.RTTMs;
    }
  }
  return best ? best : first;
}

Answer Service::connect(const Request& r, Device& d, const std::optional<ScriptEntry>& s) {
  auto req = json::DecodeText<apitypes::ConnectRequest>(r.body);
  if (!req) return ErrorAnswer(400, "bad_request", req.error().Text());
  auto targets = TargetsOf(*req);
  // Counts only the app list; a limit of 0 means no limit.
  if (sc_.MaxApps > 0 && static_cast<std::int64_t>(req->Apps.size()) > sc_.MaxApps)
    return ErrorAnswer(400, "too_many_apps", Cat("at most ", sc_.MaxApps, " targets"));
  auto ei = ChooseEdge(sc_, *req, hidden_, s ? s->Edge : std::string());
  if (!ei) return ErrorAnswer(503, "no_edge", "no edge is available");
  const EdgeSpec& edge = sc_.Edges[*ei];
  const EdgePlan& ep = plan_.Edges[*ei];
  auto routed = RouteTargets(sc_, edge, ep.Gateway, targets);
  if (!routed) {
    const APIError* e = routed.error().Find<APIError>();
    return ErrorAnswer(e ? e->status : 400, e ? e->code : "bad_request", routed.error().Text());
  }

  apitypes::ConnectResponse out;
  out.SessionID = Cat("session-", d.id, "-", ++next_session_);
  out.Mode = "game";
  apitypes::TunnelParams& t = out.Tunnel;
  // A scripted address goes into this answer only; the device keeps its own.
  t.Address = s && s->Readdress.IsValid() ? s->Readdress : d.address;
  t.MTU = sc_.Tunnel.MTU;
  t.Gateway = ep.Gateway;
  t.ProbePort = sc_.Tunnel.ProbePort;
  t.Peer = apitypes::PeerParams{.PublicKey = wg::KeyToBase64(ep.PublicKey),
                                .Endpoint = AddrPort(ep.Public, edge.Port),
                                .PersistentKeepalive = sc_.Tunnel.PersistentKeepalive,
                                .AltPort = edge.AltPort};
  t.Obfuscation = ObfuscationOf(sc_, edge);
  t.Antiloss = sc_.Tunnel.Antiloss;
  // The answer names the relay's address instead of the edge behind it, so running edges are told
  // which one to relay to before the client hears of it.
  if (sc_.Tunnel.Relay) {
    const RelaySpec& rs = *sc_.Tunnel.Relay;
    t.Relay = apitypes::RelayParams{.Node = rs.Node, .City = rs.City, .Provider = rs.Provider, .Endpoint = plan_.Relay};
    if (edges_)
      if (auto rr = edges_->RelayTo(*ei); !rr) return ErrorAnswer(500, "relay_failed", rr.error().Text());
  }
  t.Priority = sc_.Tunnel.Priority;
  out.AllowedIPs = routed->allowed;
  out.Route = apitypes::RouteInfo{.Edge = edge.ID, .Exit = edge.Exit, .Primary = routing::Path{.Hops = {edge.ID, edge.Exit}, .Cost = 1}};
  out.Apps = routed->apps;
  out.RulesVersion = sc_.RulesVersion;
  // Set last, so a refused connect leaves the device with its earlier edge and session.
  d.edge = edge.ID;
  d.session = out.SessionID;
  return Answer{.status = 200, .body = json::Dump(json::Encode(out))};
}

}  // namespace velmo::sim
