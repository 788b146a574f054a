// JSON visitors of the scenario records. Include only from .cpp files: it
// brings in the JSON library.
#pragma once

#include "apitypes/apitypes_json.h"
#include "awg/params_json.h"
#include "base/jsonx.h"
#include "scenario.h"

namespace velmo::sim {

template <class IO>
void Visit(IO& io, EdgeSpec& r) {
  constexpr int O = json::kOmitEmpty;
  io("id", r.ID);
  io("country", r.Country, O);
  io("city", r.City, O);
  io("exit", r.Exit, O);
  io("exit_city", r.ExitCity, O);
  io("port", r.Port, O);
  io("alt_port", r.AltPort, O);
  io("probe_port", r.ProbePort, O);
  io("delay_ms", r.DelayMs, O);
  io("gateway", r.Gateway, O);
  io("obfuscation", r.Obfuscation, O);
}

template <class IO>
void Visit(IO& io, RegionSpec& r) {
  constexpr int O = json::kOmitEmpty;
  io("id", r.ID);
  io("name", r.Name, O);
  io("prefixes", r.Prefixes, O);
  io("servers", r.Servers, O);
  io("tunnel_delay_ms", r.TunnelDelayMs, O);
  io("direct_delay_ms", r.DirectDelayMs, O);
  io("tunnel_spike_every", r.TunnelSpikeEvery, O);
  io("tunnel_spike_ms", r.TunnelSpikeMs, O);
  io("direct_ping_ms", r.DirectPingMs, O);
  io("direct_ping_loss_pct", r.DirectPingLossPct, O);
}

template <class IO>
void Visit(IO& io, HomeSpec& r) {
  constexpr int O = json::kOmitEmpty;
  io("gateway", r.Gateway);
  io("delay_ms", r.DelayMs, O);
  io("spike_every", r.SpikeEvery, O);
  io("spike_ms", r.SpikeMs, O);
}

template <class IO>
void Visit(IO& io, GameSpec& r) {
  constexpr int O = json::kOmitEmpty;
  io("id", r.ID);
  io("name", r.Name, O);
  io("kind", r.Kind, O);
  io("version", r.Version, O);
  io("icon", r.Icon, O);
  io("regions", r.Regions, O);
  io("summary", r.Summary, O);
  io("rules", r.Rules, O);
}

template <class IO>
void Visit(IO& io, RelaySpec& r) {
  constexpr int O = json::kOmitEmpty;
  io("node", r.Node);
  io("city", r.City, O);
  io("provider", r.Provider, O);
  io("port", r.Port, O);
}

template <class IO>
void Visit(IO& io, TunnelSpec& r) {
  constexpr int O = json::kOmitEmpty;
  io("pool", r.Pool, O);
  io("mtu", r.MTU, O);
  io("gateway", r.Gateway, O);
  io("probe_port", r.ProbePort, O);
  io("persistent_keepalive", r.PersistentKeepalive);
  io("allowed_ips", r.AllowedIPs, O);
  io("obfuscation", r.Obfuscation, O);
  io("antiloss", r.Antiloss, O);
  io("relay", r.Relay, O);
  io("priority", r.Priority, O);
}

template <class IO>
void Visit(IO& io, DeviceSpec& r) {
  constexpr int O = json::kOmitEmpty;
  io("token", r.Token);
  io("device_id", r.DeviceID, O);
  io("public_key", r.PublicKey);
  io("address", r.Address, O);
  io("name", r.Name, O);
}

template <class IO>
void Visit(IO& io, ScriptEntry& r) {
  constexpr int O = json::kOmitEmpty;
  io("method", r.Method, O);
  io("path", r.Path);
  io("when", r.When, O);
  io("status", r.Status, O);
  io("code", r.Code, O);
  io("message", r.Message, O);
  io("delay_ms", r.DelayMs, O);
  io("readdress", r.Readdress, O);
  io("edge", r.Edge, O);
  io("times", r.Times);
}

template <class IO>
void Visit(IO& io, Scenario& r) {
  constexpr int O = json::kOmitEmpty;
  io("name", r.Name, O);
  io("api_port", r.APIPort, O);
  io("choice", r.Choice, O);
  io("max_apps", r.MaxApps, O);
  io("login_code", r.LoginCode, O);
  io("rules_version", r.RulesVersion, O);
  io("home", r.Home, O);
  io("tunnel", r.Tunnel);
  io("edges", r.Edges);
  io("games", r.Games, O);
  io("devices", r.Devices, O);
  io("script", r.Script, O);
  io("internet", r.Internet, O);
}

}  // namespace velmo::sim
