// How the simulated service answers a connect request: which edge it picks
// and which prefixes the session's targets get.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/error.h"
#include "scenario.h"

namespace velmo::sim {

// The service error a request earns: HTTP status and machine code. Carried as
// the payload of the errors below.
struct APIError {
  int status = 400;
  std::string code;
};

// The request's targets: its apps, else its game and region.
std::vector<apitypes::AppTarget> TargetsOf(const apitypes::ConnectRequest& req);

struct Routed {
  std::vector<Prefix> allowed;  // the tunnel's own, the gateway's host prefix, then every target's
  std::vector<apitypes::AppRoute> apps;
};

// The routes of these targets through an edge. A target of the game
// "programs" (whole programs) gets no prefixes; a target without region gets
// every region of its game. Unknown games and regions are refused.
Result<Routed> RouteTargets(const Scenario& sc, const EdgeSpec& edge, const IPAddr& gateway,
                            const std::vector<apitypes::AppTarget>& targets);

// The edge for a request: forced (a script's choice) when given and known;
// else the request's edge when it may be used; else, among the edges neither
// excluded nor hidden, by the scenario's choice: "order" takes the first edge
// the request measured (the first one at all when it measured none),
// "fastest" the measured one with the lowest round trip.
std::optional<std::size_t> ChooseEdge(const Scenario& sc, const apitypes::ConnectRequest& req,
                                      const std::set<std::string>& hidden, const std::string& forced);

}  // namespace velmo::sim
