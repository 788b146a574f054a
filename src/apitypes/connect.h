// Connection records: the connect request, its reply and the tunnel settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apitypes/network.h"
#include "awg/params.h"
#include "base/netaddr.h"
#include "routing/path.h"

namespace velmo::apitypes {

// One target of a session: a game's region, or "programs" with region "split".
struct AppTarget {
  std::string Game;
  std::string Region;
  std::string ExitCity;
  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};

// Asks for a session or changes the targets of a running one. Only the mode is
// always written.
struct ConnectRequest {
  std::string Mode;
  std::string Game;
  std::string Region;
  std::vector<AppTarget> Apps;  // in order of priority
  std::string Edge;             // empty: the service chooses
  std::string Exit;
  std::vector<EdgeProbe> Probes;
  std::vector<std::string> ExcludeEdges;
  std::vector<DirectProbe> Direct;
  bool Refresh = false;
  std::vector<AppTarget> Keep;  // with Refresh: targets that keep their routes
  bool Hold = false;
  bool Split = false;
  std::string ExitCity;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

struct PeerParams {
  std::string PublicKey;  // the edge's WireGuard key, standard base64
  AddrPort Endpoint;
  std::int64_t PersistentKeepalive = 0;  // seconds
  std::uint16_t AltPort = 0;             // a second UDP port of the same edge; 0: none
  friend bool operator==(const PeerParams&, const PeerParams&) = default;
};

struct RelayParams {
  std::string Node;
  std::string City;
  std::string Provider;
  AddrPort Endpoint;
  friend bool operator==(const RelayParams&, const RelayParams&) = default;
};

// Present, even with a delay of 0, when the service asks for packet copies.
struct AntilossParams {
  std::int64_t DelayMs = 0;
  friend bool operator==(const AntilossParams&, const AntilossParams&) = default;
};

struct TunnelParams {
  Prefix Address;  // the device's tunnel address with its prefix length
  std::int64_t MTU = 0;
  IPAddr Gateway;  // answers UDP echo on ProbePort
  std::uint16_t ProbePort = 0;
  PeerParams Peer;
  awg::Params Obfuscation;  // zero: plain WireGuard (and left out of the JSON)
  std::optional<AntilossParams> Antiloss;  // absent: no packet copies
  std::optional<RelayParams> Relay;        // absent: no relay
  bool Priority = false;  // the packet-priority policy is allowed
  friend bool operator==(const TunnelParams&, const TunnelParams&) = default;
};

struct RouteInfo {
  std::string Edge;
  std::string Exit;
  routing::Path Primary;
  routing::Path Backup;
  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

struct AppRoute {
  std::string Game;
  std::string Name;
  std::string Region;
  std::string Exit;
  routing::Path Path;
  std::vector<velmo::Prefix> AllowedIPs;
  friend bool operator==(const AppRoute&, const AppRoute&) = default;
};

struct ConnectResponse {
  std::string SessionID;
  std::string Mode;
  TunnelParams Tunnel;
  std::vector<Prefix> AllowedIPs;
  RouteInfo Route;
  std::vector<AppRoute> Apps;
  std::int64_t RulesVersion = 0;
  friend bool operator==(const ConnectResponse&, const ConnectResponse&) = default;
};

// The service's client configuration (GET /v1/config).
struct ClientConfig {
  std::map<std::string, bool> Modes;
  std::int64_t RulesVersion = 0;
  std::uint16_t ProbePort = 0;
  std::int64_t MTU = 0;
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

}  // namespace velmo::apitypes
