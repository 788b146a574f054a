// The service's read-only answers: the edge list, the network, the game list,
// a game's rules and the forecast.
#include <algorithm>

#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "connect.h"
#include "rules/game.h"
#include "service.h"

namespace velmo::sim {

using json::Json;

std::string Service::edgeListJSON() const {
  std::vector<apitypes::EdgeInfo> list;
  for (std::size_t i = 0; i < sc_.Edges.size(); ++i) {
    const EdgeSpec& e = sc_.Edges[i];
    if (hidden_.contains(e.ID)) continue;
    const EdgePlan& p = plan_.Edges[i];
    list.push_back(apitypes::EdgeInfo{.ID = e.ID,
                                      .Country = e.Country,
                                      .City = e.City,
                                      .Endpoint = AddrPort(p.Public, e.Port).ToString(),
                                      .Probe = AddrPort(p.Public, e.ProbePort).ToString()});
  }
  return ToJSON(list);
}

std::string Service::networkJSON() const {
  apitypes::NetworkInfo n;
  std::set<std::string> exits;
  for (const auto& e : sc_.Edges) {
    n.Nodes.push_back(apitypes::NetworkNode{.ID = e.ID, .Country = e.Country, .City = e.City, .Edge = true, .Online = !hidden_.contains(e.ID)});
    if (exits.insert(e.Exit).second)
      n.Nodes.push_back(apitypes::NetworkNode{.ID = e.Exit, .City = e.ExitCity, .Exit = true, .Online = true});
    n.Links.push_back(apitypes::NetworkLink{.A = e.ID, .B = e.Exit, .Ms = static_cast<double>(1 + e.DelayMs), .Up = true});
  }
  return json::Dump(json::Encode(n));
}

std::string Service::gamesJSON() const {
  Json list = Json::array();
  for (const auto& g : sc_.Games) {
    if (!g.Summary.empty()) {
      list.push_back(Json::parse(g.Summary.text, nullptr, false));
      continue;
    }
    apitypes::GameSummary s{.ID = g.ID, .Name = g.Name, .Kind = g.Kind, .Version = g.Version};
    for (const auto& r : g.Regions) s.Regions.push_back(apitypes::RegionSummary{.ID = r.ID, .Name = r.Name});
    list.push_back(json::Encode(s));
  }
  return json::Dump(list);
}

Answer Service::gameRules(const std::string& id) {
  for (const auto& g : sc_.Games) {
    if (g.ID != id) continue;
    if (!g.Rules.empty()) return Answer{.status = 200, .body = g.Rules.text};
    rules::Game out{.ID = g.ID, .Name = g.Name, .Kind = g.Kind, .Version = g.Version};
    for (const auto& r : g.Regions) {
      rules::Region reg{.ID = r.ID, .Name = r.Name, .CIDRs = r.Prefixes};
      if (!r.Servers.empty()) reg.Probes.push_back(rules::ProbeTarget{.Address = r.Servers.front().Addr().ToString(), .Method = "icmp"});
      out.Regions.push_back(std::move(reg));
    }
    return Answer{.status = 200, .body = ToJSON(out)};
  }
  return ErrorAnswer(404, "unknown_game", Cat("unknown game ", Quote(id)));
}

Answer Service::estimate(const Request& r) {
  auto req = json::DecodeText<apitypes::EstimateRequest>(r.body);
  if (!req) return ErrorAnswer(400, "bad_request", req.error().Text());
  auto g = std::find_if(sc_.Games.begin(), sc_.Games.end(), [&](const GameSpec& x) { return x.ID == req->Game; });
  if (g == sc_.Games.end()) return ErrorAnswer(404, "unknown_game", Cat("unknown game ", Quote(req->Game)));
  apitypes::ConnectRequest pick{.Probes = req->Probes};
  auto ei = ChooseEdge(sc_, pick, hidden_, "");
  apitypes::EstimateResponse out{.Game = g->ID};
  for (const auto& reg : g->Regions) {
    apitypes::RegionEstimate e{.Region = reg.ID, .Name = reg.Name};
    if (!ei) {
      e.Error = "no edge";
    } else {
      const EdgeSpec& edge = sc_.Edges[*ei];
      double rtt = 0;
      for (const auto& p : req->Probes)
        if (p.Edge == edge.ID) rtt = p.Metrics.RTTMs;
      e.Edge = edge.ID;
      e.EdgeCity = edge.City;
      e.Exit = edge.Exit;
      e.ExitCity = edge.ExitCity;
      e.Via = routing::Metrics{.RTTMs = rtt + 10};
      e.Hops = {edge.ID, edge.Exit};
    }
    for (const auto& d : req->Direct)
      if (d.Game == g->ID && d.Region == reg.ID) e.Direct = d.Metrics;
    out.Regions.push_back(std::move(e));
  }
  return Answer{.status = 200, .body = json::Dump(json::Encode(out))};
}

}  // namespace velmo::sim
