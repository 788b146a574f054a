// Edges, the service's network and the scout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "routing/metrics.h"

namespace velmo::apitypes {

struct EdgeInfo {
  std::string ID;
  std::string Country;
  std::string City;
  std::string Endpoint;  // tunnel endpoint "host:port"; the host may be a name
  std::string Probe;     // UDP echo address in the same form
  friend bool operator==(const EdgeInfo&, const EdgeInfo&) = default;
};

// An edge as measured from this computer.
struct EdgeProbe {
  std::string Edge;
  routing::Metrics Metrics;  // written flat beside "edge"
  friend bool operator==(const EdgeProbe&, const EdgeProbe&) = default;
};

// A game's region measured without the tunnel.
struct DirectProbe {
  std::string Game;
  std::string Region;
  routing::Metrics Metrics;
  friend bool operator==(const DirectProbe&, const DirectProbe&) = default;
};

struct NetworkNode {
  std::string ID;
  std::string Country;
  std::string City;
  std::string Provider;
  bool Edge = false;
  bool Exit = false;
  bool Online = false;
  friend bool operator==(const NetworkNode&, const NetworkNode&) = default;
};

struct NetworkLink {
  std::string A, B;  // node ids
  double Ms = 0;
  bool Up = false;
  friend bool operator==(const NetworkLink&, const NetworkLink&) = default;
};

struct NetworkInfo {
  std::vector<NetworkNode> Nodes;
  std::vector<NetworkLink> Links;
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

struct ScoutTarget {
  std::string ID;
  IPAddr Address;
  friend bool operator==(const ScoutTarget&, const ScoutTarget&) = default;
};

struct ScoutProbe {
  std::string ID;
  routing::Metrics Metrics;
  friend bool operator==(const ScoutProbe&, const ScoutProbe&) = default;
};

struct ScoutReport {
  std::vector<EdgeProbe> Edges;
  // Unset: nothing was measured (written as null); set: the targets that
  // answered, an empty array when none did.
  std::optional<std::vector<ScoutProbe>> Candidates;
  friend bool operator==(const ScoutReport&, const ScoutReport&) = default;
};

}  // namespace velmo::apitypes
