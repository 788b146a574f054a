// The simulator's scenario: what the simulated service answers and which
// edges, game servers and devices exist, as read from a JSON file; and the
// address plan that places all of it inside the simulator's own network
// namespaces. README.md describes the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/connect.h"
#include "awg/params.h"
#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "wg/protocol/keys.h"

namespace velmo::sim {

struct EdgeSpec {
  std::string ID;
  std::string Country;
  std::string City;
  std::string Exit;       // the exit node of routes through this edge; "<id>-exit" when empty
  std::string ExitCity;
  std::uint16_t Port = 0;       // the tunnel endpoint's port; 51820 when 0
  std::uint16_t AltPort = 0;    // the second port; 0: none
  std::uint16_t ProbePort = 0;  // the edge's UDP echo port; 7000 when 0
  std::int64_t DelayMs = 0;     // added to every datagram towards the edge
  IPAddr Gateway;               // the tunnel gateway behind this edge; the tunnel's when unset
  // This edge's AmneziaWG settings; the tunnel's when absent ({} is plain
  // WireGuard).
  std::optional<awg::Params> Obfuscation;
};

struct RegionSpec {
  std::string ID;
  std::string Name;
  std::vector<Prefix> Prefixes;  // routed for this region
  std::vector<AddrPort> Servers;  // answer ICMP echo and, on their port, UDP echo
  // Extra delay of the servers' UDP echo through the tunnel (on the edges)
  // and on the direct path (in the hub).
  std::int64_t TunnelDelayMs = 0;
  std::int64_t DirectDelayMs = 0;
  // A jittery path through the tunnel: every Nth UDP echo on the edges
  // answers after this delay instead.
  std::int64_t TunnelSpikeEvery = 0;
  std::int64_t TunnelSpikeMs = 0;
  // The direct path's ICMP echo (the servers in the hub): answered this much
  // later, and this share (percent) of the echoes lost. Either one set: the
  // simulator answers the hub's echoes instead of its kernel.
  std::int64_t DirectPingMs = 0;
  double DirectPingLossPct = 0;
};

struct GameSpec {
  std::string ID;
  std::string Name;
  std::string Kind;  // "game" or "app"; "game" when empty
  std::int64_t Version = 0;
  std::string Icon;  // picture version served (a generated picture); empty: none
  std::vector<RegionSpec> Regions;
  RawJSON Summary;  // served as the catalogue entry instead of the derived one
  RawJSON Rules;    // served as the rules instead of the derived ones
};

struct RelaySpec {
  std::string Node;
  std::string City;
  std::string Provider;
  std::uint16_t Port = 0;  // 9000 when 0
};

struct TunnelSpec {
  Prefix Pool;          // device addresses are given from here; 10.77.0.0/24 when unset
  std::int64_t MTU = 0;  // 1380 when 0
  IPAddr Gateway;       // the pool's first address when unset
  std::uint16_t ProbePort = 0;  // the gateway's UDP echo port; 7001 when 0
  std::int64_t PersistentKeepalive = -1;  // 25 when negative (0 turns keepalive off)
  std::vector<Prefix> AllowedIPs;  // allowed for every session, beside the targets' prefixes
  awg::Params Obfuscation;
  std::optional<apitypes::AntilossParams> Antiloss;
  std::optional<RelaySpec> Relay;
  bool Priority = false;
};

// A home gateway in the client's namespace: its address is routed into a
// TUN device whose echo responder answers ICMP echo after the delay.
struct HomeSpec {
  IPAddr Gateway;
  std::int64_t DelayMs = 0;
  // A router that stalls: every Nth echo answers after spike_ms instead.
  std::int64_t SpikeEvery = 0;
  std::int64_t SpikeMs = 0;
};

// A device the service knows from the start.
struct DeviceSpec {
  std::string Token;
  std::string DeviceID;
  std::string PublicKey;  // standard base64
  Prefix Address;         // its tunnel address; the next free one of the pool when unset
  std::string Name;
};

// One scripted answer or answer change, taken by the next matching requests.
struct ScriptEntry {
  std::string Method;  // empty: any
  std::string Path;    // exact path without the query; required
  std::string When;    // connect only: "start", "refresh", "failover"; empty: any
  int Status = 0;      // 400 and above: answer this error instead
  std::string Code;    // the error's code; "http_<status>" when empty
  std::string Message;
  std::int64_t DelayMs = 0;  // hold the answer back this long
  Prefix Readdress;          // connect: answer with this tunnel address
  std::string Edge;          // connect: answer with this edge
  std::int64_t Times = 1;    // requests it applies to; negative: every one
};

struct Scenario {
  std::string Name;
  std::uint16_t APIPort = 0;  // 8080 when 0
  std::string Choice;         // how connect picks an edge: "order" (default) or "fastest"
  std::int64_t MaxApps = 0;   // more targets answer "too_many_apps"; 0: no limit
  std::string LoginCode;      // the sign-in code accepted; "123456" when empty
  std::int64_t RulesVersion = 0;
  std::optional<HomeSpec> Home;
  TunnelSpec Tunnel;
  std::vector<EdgeSpec> Edges;
  std::vector<GameSpec> Games;
  std::vector<DeviceSpec> Devices;
  std::vector<ScriptEntry> Script;
  // Servers of the physical internet: in the hub only, reached directly and
  // never through an edge; UDP echo and TCP echo on their port.
  std::vector<AddrPort> Internet;
};

// The obfuscation an edge uses: its own, else the tunnel's.
const awg::Params& ObfuscationOf(const Scenario& s, const EdgeSpec& e);

// Reads a scenario, applies the defaults and checks it.
Result<Scenario> ParseScenario(std::string_view json);
Result<ScriptEntry> ParseScriptEntry(std::string_view json);
// The list form of script entries: one entry or a list of them.
Result<std::vector<ScriptEntry>> ParseScriptEntries(std::string_view json);
Result<void> Validate(const Scenario& s);
Result<void> Validate(const ScriptEntry& e);

// Fixed ports inside every edge namespace: the tunnel device's own listen
// port and the echo responder behind the probe gates.
inline constexpr std::uint16_t kEdgeWGPort = 41820;
inline constexpr std::uint16_t kEdgeEchoPort = 47000;
inline constexpr int kMaxEdges = 200;

// Where everything sits. The simulator's network is 198.18.0.0/16: the
// client at 198.18.0.2 behind the hub's 198.18.0.1 (which also serves the
// API), edge i (from 1) at 198.18.i.2 behind the hub's 198.18.i.1, the relay
// at 198.18.250.1.
struct EdgePlan {
  std::size_t Index = 0;  // from 0, in scenario order
  IPAddr Public;          // 198.18.(Index+1).2
  IPAddr HubSide;         // 198.18.(Index+1).1
  IPAddr Gateway;
  std::string Netns;
  std::string WGName;    // the edge's tunnel interface (also names its control socket)
  std::string VethEdge;  // the veth end inside the edge
  std::string VethHub;   // the veth end inside the hub
  wg::Key PrivateKey{};
  wg::Key PublicKey{};
};

struct Plan {
  std::string Base;  // prefix of every name: "vs" and the simulator's pid
  std::string HubNetns;
  std::string ClientNetns;
  std::string VethClient;  // inside the client
  std::string VethHub;     // the hub's end
  IPAddr ClientAddr;       // 198.18.0.2
  IPAddr HubAddr;          // 198.18.0.1
  AddrPort API;            // 198.18.0.1:APIPort
  AddrPort Relay;          // 198.18.250.1:port, when the scenario has a relay
  std::vector<EdgePlan> Edges;
};

// The simulator's own network; scenario addresses must stay clear of it.
Prefix SimNetwork();

// The plan for a valid scenario; base names every namespace and interface
// (at most 9 characters so that interface names fit). Edge keys are fresh.
Plan MakePlan(const Scenario& s, const std::string& base);

}  // namespace velmo::sim
