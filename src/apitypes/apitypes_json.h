// JSON visitors of the service records, for other records that embed them.
// Include only from .cpp files: it brings in the JSON library.
//
// Keys are written in the order below; kOmitEmpty fields are left out when
// empty, kArray lists are arrays even when empty (an unset optional one is
// null), every other list, map or record is written as null when absent.
#pragma once

#include <type_traits>

#include "apitypes/apitypes.h"
#include "awg/params_json.h"
#include "base/jsonx.h"
#include "routing/routing_json.h"

namespace velmo::apitypes {

namespace jsondetail {
inline constexpr int O = json::kOmitEmpty;
}  // namespace jsondetail

template <class IO>
void Visit(IO& io, Error& r) {
  io("code", r.Code);
  io("message", r.Message);
}
template <class IO>
void Visit(IO& io, ErrorBody& r) {
  io("error", r.Error);
}

// ---- sign-in and account ----

template <class IO>
void Visit(IO& io, CodeRequest& r) {
  io("email", r.Email);
}
template <class IO>
void Visit(IO& io, CodeStatus& r) {
  using jsondetail::O;
  io("status", r.Status);
  io("message", r.Message, O);
  io("mailbox", r.Mailbox, O);
}
template <class IO>
void Visit(IO& io, LoginRequest& r) {
  using jsondetail::O;
  io("email", r.Email);
  io("code", r.Code);
  io("public_key", r.PublicKey, O);
  io("device_name", r.DeviceName, O);
}
template <class IO>
void Visit(IO& io, RegisterRequest& r) {
  io("public_key", r.PublicKey);
  io("name", r.Name);
}
template <class IO>
void Visit(IO& io, RegisterResponse& r) {
  io("device_id", r.DeviceID);
  io("token", r.Token);
  io("address", r.Address);
}
template <class IO>
void Visit(IO& io, DeviceInfo& r) {
  io("id", r.ID);
  io("name", r.Name);
  io("created", r.Created);
  io("connected", r.Connected);
}
template <class IO>
void Visit(IO& io, AccountInfo& r) {
  using jsondetail::O;
  io("email", r.Email);
  io("devices", r.Devices, O);
  io("staff", r.Staff, O);
}
template <class IO>
void Visit(IO& io, LoginResponse& r) {
  using jsondetail::O;
  io("token", r.Token, O);
  io("account", r.Account);
  io("device", r.Device, O);
}

// ---- edges, network, scout ----

template <class IO>
void Visit(IO& io, EdgeInfo& r) {
  io("id", r.ID);
  io("country", r.Country);
  io("city", r.City);
  io("endpoint", r.Endpoint);
  io("probe", r.Probe);
}
template <class IO>
void Visit(IO& io, EdgeProbe& r) {
  io("edge", r.Edge);
  io.Embed(r.Metrics);
}
template <class IO>
void Visit(IO& io, DirectProbe& r) {
  io("game", r.Game);
  io("region", r.Region);
  io.Embed(r.Metrics);
}
template <class IO>
void Visit(IO& io, NetworkNode& r) {
  io("id", r.ID);
  io("country", r.Country);
  io("city", r.City);
  io("provider", r.Provider, jsondetail::O);
  io("edge", r.Edge);
  io("exit", r.Exit);
  io("online", r.Online);
}
template <class IO>
void Visit(IO& io, NetworkLink& r) {
  io("a", r.A);
  io("b", r.B);
  io("ms", r.Ms);
  io("up", r.Up);
}
template <class IO>
void Visit(IO& io, NetworkInfo& r) {
  io("nodes", r.Nodes);
  io("links", r.Links);
}
template <class IO>
void Visit(IO& io, ScoutTarget& r) {
  io("id", r.ID);
  io("address", r.Address);
}
template <class IO>
void Visit(IO& io, ScoutProbe& r) {
  io("id", r.ID);
  io.Embed(r.Metrics);
}
template <class IO>
void Visit(IO& io, ScoutReport& r) {
  io("edges", r.Edges);
  io("candidates", r.Candidates, json::kArray);
}

// ---- connection ----

template <class IO>
void Visit(IO& io, AppTarget& r) {
  using jsondetail::O;
  io("game", r.Game);
  io("region", r.Region, O);
  io("exit_city", r.ExitCity, O);
}
template <class IO>
void Visit(IO& io, ConnectRequest& r) {
  using jsondetail::O;
  io("mode", r.Mode);
  io("game", r.Game, O);
  io("region", r.Region, O);
  io("apps", r.Apps, O);
  io("edge", r.Edge, O);
  io("exit", r.Exit, O);
  io("probes", r.Probes, O);
  io("exclude_edges", r.ExcludeEdges, O);
  io("direct", r.Direct, O);
  io("refresh", r.Refresh, O);
  io("keep", r.Keep, O);
  io("hold", r.Hold, O);
  io("split", r.Split, O);
  io("exit_city", r.ExitCity, O);
}
template <class IO>
void Visit(IO& io, PeerParams& r) {
  io("public_key", r.PublicKey);
  io("endpoint", r.Endpoint);
  io("persistent_keepalive", r.PersistentKeepalive);
  io("alt_port", r.AltPort, jsondetail::O);
}
template <class IO>
void Visit(IO& io, RelayParams& r) {
  using jsondetail::O;
  io("node", r.Node);
  io("city", r.City, O);
  io("provider", r.Provider, O);
  io("endpoint", r.Endpoint);
}
template <class IO>
void Visit(IO& io, AntilossParams& r) {
  io("delay_ms", r.DelayMs);
}
template <class IO>
void Visit(IO& io, TunnelParams& r) {
  using jsondetail::O;
  io("address", r.Address);
  io("mtu", r.MTU);
  io("gateway", r.Gateway);
  io("probe_port", r.ProbePort);
  io("peer", r.Peer);
  // Plain WireGuard settings are left out rather than written as {}.
  if constexpr (std::is_same_v<IO, json::Writer>) {
    if (r.Obfuscation.Enabled()) io("obfuscation", r.Obfuscation);
  } else {
    io("obfuscation", r.Obfuscation);
  }
  io("antiloss", r.Antiloss, O);
  io("relay", r.Relay, O);
  io("priority", r.Priority, O);
}
template <class IO>
void Visit(IO& io, RouteInfo& r) {
  io("edge", r.Edge);
  io("exit", r.Exit);
  io("primary", r.Primary);
  io("backup", r.Backup);
}
template <class IO>
void Visit(IO& io, AppRoute& r) {
  io("game", r.Game);
  io("name", r.Name);
  io("region", r.Region);
  io("exit", r.Exit);
  io("path", r.Path);
  io("allowed_ips", r.AllowedIPs);
}
template <class IO>
void Visit(IO& io, ConnectResponse& r) {
  io("session_id", r.SessionID);
  io("mode", r.Mode);
  io("tunnel", r.Tunnel);
  io("allowed_ips", r.AllowedIPs);
  io("route", r.Route);
  io("apps", r.Apps);
  io("rules_version", r.RulesVersion);
}
template <class IO>
void Visit(IO& io, ClientConfig& r) {
  io("modes", r.Modes);
  io("rules_version", r.RulesVersion);
  io("probe_port", r.ProbePort);
  io("mtu", r.MTU);
}

// ---- forecast ----

template <class IO>
void Visit(IO& io, EstimateRequest& r) {
  using jsondetail::O;
  io("game", r.Game);
  io("probes", r.Probes, O);
  io("direct", r.Direct, O);
}
template <class IO>
void Visit(IO& io, RegionTransit& r) {
  io("region", r.Region);
  io("name", r.Name);
  io("backbone_ms", r.BackboneMs);
  io("ms", r.Ms);
}
template <class IO>
void Visit(IO& io, RegionEstimate& r) {
  using jsondetail::O;
  io("region", r.Region);
  io("name", r.Name);
  io("edge", r.Edge, O);
  io("edge_city", r.EdgeCity, O);
  io("exit", r.Exit, O);
  io("exit_city", r.ExitCity, O);
  io("via", r.Via);
  io("hops", r.Hops, O);
  io("links", r.Links, O);
  io("direct", r.Direct, O);
  io("transit", r.Transit, O);
  io("error", r.Error, O);
}
template <class IO>
void Visit(IO& io, EstimateResponse& r) {
  io("game", r.Game);
  io("regions", r.Regions);
}

// ---- catalogue ----

template <class IO>
void Visit(IO& io, RegionSummary& r) {
  io("id", r.ID);
  io("name", r.Name);
}
template <class IO>
void Visit(IO& io, GameSummary& r) {
  using jsondetail::O;
  io("id", r.ID);
  io("name", r.Name);
  io("aliases", r.Aliases, O);
  io("kind", r.Kind);
  io("stores", r.Stores, O);
  io("processes", r.Processes, O);
  io("launcher", r.Launcher, O);
  io("genres", r.Genres, O);
  io("learned", r.Learned, O);
  io("whole", r.Whole, O);
  io("catalog", r.Catalog, O);
  io("icon", r.Icon, O);
  io("version", r.Version);
  io("regions", r.Regions);
}

// ---- learning ----

template <class IO>
void Visit(IO& io, LearnedTarget& r) {
  io("addr", r.Addr);
  io("proto", r.Proto);
}
template <class IO>
void Visit(IO& io, LearnRequest& r) {
  using jsondetail::O;
  io("name", r.Name, O);
  io("process", r.Process);
  io("kind", r.Kind, O);
  io("game", r.Game, O);
  io("targets", r.Targets);
  io("live", r.Live, O);
}
template <class IO>
void Visit(IO& io, ExitMeasure& r) {
  io("exit", r.Exit);
  io("city", r.City);
  io("measured", r.Measured);
  io.Embed(r.Metrics);
}
template <class IO>
void Visit(IO& io, LearnedNet& r) {
  using jsondetail::O;
  io("prefix", r.Prefix);
  io("city", r.City, O);
  io("provider", r.Provider, O);
}
template <class IO>
void Visit(IO& io, LearnResponse& r) {
  using jsondetail::O;
  io("game", r.Game);
  io("name", r.Name);
  io("region", r.Region);
  io("prefixes", r.Prefixes);
  io("ready", r.Ready);
  io("exits", r.Exits);
  io("best", r.Best, O);
  io("added", r.Added, O);
  io("waiting", r.Waiting, O);
}

// ---- reports ----

template <class IO>
void Visit(IO& io, PingStats& r) {
  io("samples", r.Samples);
  io("median_ms", r.MedianMs);
  io("p95_ms", r.P95Ms);
  io("jitter_ms", r.JitterMs);
  io("spikes", r.Spikes);
  io("loss_pct", r.LossPct);
}
template <class IO>
void Visit(IO& io, WiFiReport& r) {
  using jsondetail::O;
  io("band", r.Band, O);
  io("signal", r.Signal, O);
  io("rssi", r.RSSI, O);
  io("rx_mbps", r.RxMbps, O);
  io("phy", r.Phy, O);
  io("alt5", r.Alt5, O);
  io("same_channel", r.SameChannel, O);
  io("game_mode", r.GameMode, O);
  io("priority", r.Priority, O);
}
template <class IO>
void Visit(IO& io, HomeReport& r) {
  io("link", r.Link);
  io("router", r.Router);
  io("ping", r.Ping);
  io("spiky", r.Spiky);
  io("wifi", r.WiFi, jsondetail::O);
}
template <class IO>
void Visit(IO& io, BackgroundReport& r) {
  using jsondetail::O;
  io("down_mbps", r.DownMbps);
  io("up_mbps", r.UpMbps);
  io("seconds", r.Seconds);
  io("apps", r.Apps, O);
  io("throttled", r.Throttled, O);
}
template <class IO>
void Visit(IO& io, RelayReport& r) {
  io("node", r.Node);
  io("copies", r.Copies);
  io("first", r.First);
  io("only", r.Only);
  io("packets", r.Packets);
}
template <class IO>
void Visit(IO& io, MatchReport& r) {
  using jsondetail::O;
  io("app_version", r.AppVersion);
  io("game", r.Game);
  io("region", r.Region);
  io("edge", r.Edge);
  io("exit", r.Exit);
  io("direct", r.Direct);
  io("duration_s", r.DurationS);
  io("via", r.Via);
  io("isp", r.ISP);
  io("home", r.Home, O);
  io("copies", r.Copies);
  io("saved", r.Saved);
  io("failovers", r.Failovers);
  io("background", r.Background, O);
  io("relay", r.Relay, O);
}
template <class IO>
void Visit(IO& io, ReportRequest& r) {
  using jsondetail::O;
  io("app_version", r.AppVersion);
  io("os", r.OS);
  io("note", r.Note, O);
  io("log", r.Log);
  io("data", r.Data, O);
}
template <class IO>
void Visit(IO& io, ReportResponse& r) {
  io("id", r.ID);
}

}  // namespace velmo::apitypes
