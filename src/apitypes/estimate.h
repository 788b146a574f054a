// Ping forecast records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apitypes/network.h"
#include "routing/metrics.h"

namespace velmo::apitypes {

struct EstimateRequest {
  std::string Game;
  std::vector<EdgeProbe> Probes;
  std::vector<DirectProbe> Direct;
  friend bool operator==(const EstimateRequest&, const EstimateRequest&) = default;
};

// A faster route to a region through another region.
struct RegionTransit {
  std::string Region;
  std::string Name;
  double BackboneMs = 0;
  double Ms = 0;
  friend bool operator==(const RegionTransit&, const RegionTransit&) = default;
};

struct RegionEstimate {
  std::string Region;
  std::string Name;
  std::string Edge;
  std::string EdgeCity;
  std::string Exit;
  std::string ExitCity;
  routing::Metrics Via;                  // through the service
  std::vector<std::string> Hops;         // node ids of the forecast path
  std::vector<routing::Metrics> Links;   // one per link of that path
  std::optional<routing::Metrics> Direct;  // the direct path, when measured
  std::optional<RegionTransit> Transit;
  std::string Error;  // why there is no forecast; non-empty: unforecast

  friend bool operator==(const RegionEstimate&, const RegionEstimate&) = default;
};

struct EstimateResponse {
  std::string Game;
  std::vector<RegionEstimate> Regions;
  friend bool operator==(const EstimateResponse&, const EstimateResponse&) = default;
};

}  // namespace velmo::apitypes
