// The edge list and the ping forecast as the page sees them: the service's
// edges measured from this computer with its network map, and a game's
// forecast per region. The App keeps both in its cache; a view once stored is
// never changed, so callers share it.
//
// App::Network and App::Estimate live in forecast.cpp. Network fetches the
// edge list (20 s for everything, ended with the caller's context too), then
// measures the edges kAtOnce (base/bounded.h) at a time through ForEachBounded
// and Env::measureEdge, one item also fetching the network map. A measurement
// this computer could not make (Errc::Exhausted: out of descriptors or
// memory) fails the call instead of showing the edge down; the ranked view
// goes into Cache::edges and then to Hooks::scout. Estimate answers from
// Cache::estimates before the sign-in test, else takes the game's rules from
// the catalogue and, within 30 s, runs the direct measurement
// (Env::probeDirect) beside edgeProbes (the cached or a new edge list) and
// posts the forecast (App::estimate, once more after a re-registration on
// 401).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apitypes/apitypes.h"

namespace velmo::desktop {

// One measured edge.
struct EdgeView {
  std::string ID;
  std::string City;
  std::string Country;
  double Ms = 0;  // mean round trip; 0 when the edge did not answer
  double Jitter = 0;
  double Loss = 0;  // percent
  double P95 = 0;   // written only when known
  bool OK = false;  // the edge answered
};

// The answer of Network.
struct NetworkView {
  std::vector<EdgeView> Edges;  // answering first, then by round trip
  std::string Best;             // the first edge, when it answered
  int Online = 0;
  std::int64_t At = 0;  // Unix ms at which the edge list arrived
  std::vector<apitypes::NetworkNode> Nodes;
  std::vector<apitypes::NetworkLink> Links;
};

// A region reached through another region's route.
struct TransitView {
  std::string Region;
  std::string City;
  double BackboneMs = 0;
  double OwnMs = 0;  // the region's own route, 0 when it had none
};

// The forecast of one region.
struct RegionEstimateView {
  std::string ID;
  std::string Name;
  double Via = 0;
  double ViaJitter = 0;
  double ViaLoss = 0;
  std::optional<double> Direct;  // written as null when not measured
  double DirectJitter = 0;
  double DirectLoss = 0;
  std::string Edge;
  std::string EdgeCity;
  std::string Exit;
  std::string ExitCity;
  std::vector<double> Links;
  std::string Error;
  double Ping = 0;  // Via when there is no error, else 0
  std::optional<TransitView> Transit;
};

// The answer of Estimate.
struct EstimateView {
  std::string Game;
  std::vector<RegionEstimateView> Regions;
  std::string Best;  // the smallest positive ping; the first wins a tie
  bool Intercepted = false;
  std::int64_t At = 0;  // Unix ms at which the view was built
};

struct Hooks;

std::string EncodeNetwork(const NetworkView& v);
std::string EncodeEstimate(const EstimateView& v);

// Orders the edges (answering first, then the smaller round trip) and sets
// online and best.
void rankEdges(NetworkView& v);

// The views of a service answer's regions, in its order, before transits.
std::vector<RegionEstimateView> regionViews(const std::vector<apitypes::RegionEstimate>& regions);

// Replaces a region's route by another region's when the service offers a
// faster way through it. views[i] was built from regions[i]; every lookup uses
// the views as they were before any transit, so transits never chain.
void applyTransit(std::vector<RegionEstimateView>& views, const std::vector<apitypes::RegionEstimate>& regions);

// The id of the region with the smallest positive ping, or empty.
std::string bestRegion(const std::vector<RegionEstimateView>& views);

// Gives the diagnostics' edge-list and forecast hooks, where unset, the App's
// own Network and Estimate with fresh values.
void plugDiagnostics(Hooks& h);

}  // namespace velmo::desktop
