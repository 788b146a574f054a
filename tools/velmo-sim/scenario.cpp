#include "scenario.h"

#include <set>

#include "apitypes/apitypes_json.h"
#include "awg/params_json.h"
#include "base/jsonx.h"
#include "scenario_json.h"

namespace velmo::sim {

namespace {

Error Bad(std::string what) { return Error(Errc::Invalid, Cat("scenario: ", what)); }

bool PortUsedInside(std::uint16_t p) { return p == kEdgeWGPort || p == kEdgeEchoPort; }

Result<void> CheckClear(const Prefix& p, const Prefix& pool, const std::string& what) {
  if (!p.IsValid()) return Fail(Bad(Cat(what, ": not a prefix")));
  if (p.Masked() != p) return Fail(Bad(Cat(what, " ", p, " has host bits set")));
  if (p.Overlaps(SimNetwork())) return Fail(Bad(Cat(what, " ", p, " overlaps the simulator's network ", SimNetwork())));
  if (p.Overlaps(pool))
    return Fail(Bad(Cat(what, " ", p, " overlaps the tunnel pool ", pool)));
  return Ok();
}

Result<void> CheckServer(const AddrPort& s, const Prefix& pool, const std::string& what) {
  const IPAddr& a = s.Addr();
  if (!a.IsValid() || !a.Is4()) return Fail(Bad(Cat(what, ": server ", s, " must be an IPv4 address and port")));
  if (s.Port() == 0) return Fail(Bad(Cat(what, ": server ", s, " needs a port")));
  if (a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast() || a == IPAddr::V4(255, 255, 255, 255))
    return Fail(Bad(Cat(what, ": server ", s, " is not a unicast address")));
  if (SimNetwork().Contains(a)) return Fail(Bad(Cat(what, ": server ", s, " lies in the simulator's network")));
  if (pool.Contains(a)) return Fail(Bad(Cat(what, ": server ", s, " lies in the tunnel pool")));
  return Ok();
}

void ApplyDefaults(Scenario& s) {
  if (s.APIPort == 0) s.APIPort = 8080;
  if (s.Choice.empty()) s.Choice = "order";
  if (s.LoginCode.empty()) s.LoginCode = "123456";
  if (s.RulesVersion == 0) s.RulesVersion = 1;
  TunnelSpec& t = s.Tunnel;
  if (!t.Pool.IsValid()) t.Pool = Prefix(IPAddr::V4(10, 77, 0, 0), 24);
  if (t.MTU == 0) t.MTU = 1380;
  if (!t.Gateway.IsValid() && t.Pool.Addr().Is4()) t.Gateway = t.Pool.Masked().Addr().Next();
  if (t.ProbePort == 0) t.ProbePort = 7001;
  if (t.PersistentKeepalive < 0) t.PersistentKeepalive = 25;
  if (t.Relay && t.Relay->Port == 0) t.Relay->Port = 9000;
  for (auto& e : s.Edges) {
    if (e.Port == 0) e.Port = 51820;
    if (e.ProbePort == 0) e.ProbePort = 7000;
    if (e.Exit.empty()) e.Exit = Cat(e.ID, "-exit");
    if (!e.Gateway.IsValid()) e.Gateway = t.Gateway;
  }
  for (auto& g : s.Games) {
    if (g.Kind.empty()) g.Kind = "game";
    if (g.Name.empty()) g.Name = g.ID;
    if (g.Version == 0) g.Version = 1;
  }
}

}  // namespace

const awg::Params& ObfuscationOf(const Scenario& s, const EdgeSpec& e) {
  return e.Obfuscation ? *e.Obfuscation : s.Tunnel.Obfuscation;
}

Prefix SimNetwork() { return Prefix(IPAddr::V4(198, 18, 0, 0), 16); }

Result<void> Validate(const ScriptEntry& e) {
  if (!e.Path.starts_with("/v1/")) return Fail(Bad(Cat("script: path ", Quote(e.Path), " must begin with /v1/")));
  if (!e.Method.empty() && e.Method != "GET" && e.Method != "POST" && e.Method != "DELETE")
    return Fail(Bad(Cat("script: unknown method ", Quote(e.Method))));
  if (e.When != "" && e.When != "start" && e.When != "refresh" && e.When != "failover")
    return Fail(Bad(Cat("script: when must be start, refresh or failover, not ", Quote(e.When))));
  if (e.Status != 0 && (e.Status < 400 || e.Status > 599)) return Fail(Bad(Cat("script: status ", e.Status, " is no error status")));
  if (e.DelayMs < 0 || e.DelayMs > 120000) return Fail(Bad("script: delay_ms must lie in 0..120000"));
  if (e.Times == 0) return Fail(Bad("script: times must not be 0"));
  if (e.Readdress.IsValid() && !e.Readdress.Addr().Is4()) return Fail(Bad("script: readdress must be an IPv4 prefix"));
  return Ok();
}

Result<void> Validate(const Scenario& s) {
  const TunnelSpec& t = s.Tunnel;
  if (s.Choice != "order" && s.Choice != "fastest") return Fail(Bad(Cat("choice must be order or fastest, not ", Quote(s.Choice))));
  if (s.MaxApps < 0) return Fail(Bad("max_apps must not be negative"));
  if (!t.Pool.Addr().Is4() || t.Pool.Masked() != t.Pool || t.Pool.Bits() < 8 || t.Pool.Bits() > 30)
    return Fail(Bad(Cat("tunnel pool ", t.Pool, " must be an IPv4 prefix of length 8 to 30 without host bits")));
  if (t.Pool.Overlaps(SimNetwork())) return Fail(Bad(Cat("tunnel pool ", t.Pool, " overlaps the simulator's network")));
  auto inPool = [&](const IPAddr& a) { return a.Is4() && t.Pool.Contains(a) && a != t.Pool.Addr(); };
  if (!inPool(t.Gateway)) return Fail(Bad(Cat("tunnel gateway ", t.Gateway, " must be a host of the pool ", t.Pool)));
  if (t.MTU < 1280 || t.MTU > 9000) return Fail(Bad("tunnel mtu must lie in 1280..9000"));
  if (t.PersistentKeepalive > 65535) return Fail(Bad("tunnel persistent_keepalive is too large"));
  for (const auto& p : t.AllowedIPs)
    if (!p.IsValid() || p.Masked() != p) return Fail(Bad(Cat("tunnel allowed_ips: ", p, " is not a prefix without host bits")));
  if (t.Obfuscation.Enabled())
    if (auto r = t.Obfuscation.Validate(); !r) return Fail(Error::Wrap("scenario: tunnel obfuscation", r.error()));
  if (t.Antiloss && t.Antiloss->DelayMs < 0) return Fail(Bad("tunnel antiloss delay_ms must not be negative"));

  if (s.Edges.empty()) return Fail(Bad("at least one edge is needed"));
  if (s.Edges.size() > kMaxEdges) return Fail(Bad(Cat("at most ", kMaxEdges, " edges")));
  std::set<std::string> ids;
  for (const auto& e : s.Edges) {
    if (e.ID.empty()) return Fail(Bad("an edge without id"));
    if (!ids.insert(e.ID).second) return Fail(Bad(Cat("edge ", e.ID, " twice")));
    std::string w = Cat("edge ", e.ID);
    if (e.Port == e.ProbePort || (e.AltPort != 0 && e.AltPort == e.ProbePort))
      return Fail(Bad(Cat(w, ": the probe port must differ from the tunnel ports")));
    if (PortUsedInside(e.Port) || PortUsedInside(e.AltPort) || PortUsedInside(e.ProbePort))
      return Fail(Bad(Cat(w, ": ports ", kEdgeWGPort, " and ", kEdgeEchoPort, " are the simulator's own")));
    if (e.DelayMs < 0 || e.DelayMs > 10000) return Fail(Bad(Cat(w, ": delay_ms must lie in 0..10000")));
    if (!inPool(e.Gateway)) return Fail(Bad(Cat(w, ": gateway ", e.Gateway, " must be a host of the pool")));
    if (e.Obfuscation && e.Obfuscation->Enabled())
      if (auto r = e.Obfuscation->Validate(); !r) return Fail(Error::Wrap(Cat("scenario: ", w, ": obfuscation"), r.error()));
  }
  if (t.Relay && t.Relay->Node.empty()) return Fail(Bad("tunnel relay needs a node id"));

  std::set<std::string> games;
  for (const auto& g : s.Games) {
    if (g.ID.empty()) return Fail(Bad("a game without id"));
    if (!games.insert(g.ID).second) return Fail(Bad(Cat("game ", g.ID, " twice")));
    std::set<std::string> regions;
    for (const auto& r : g.Regions) {
      std::string w = Cat("game ", g.ID, "/", r.ID);
      if (r.ID.empty()) return Fail(Bad(Cat("game ", g.ID, ": a region without id")));
      if (!regions.insert(r.ID).second) return Fail(Bad(Cat(w, " twice")));
      for (const auto& p : r.Prefixes)
        if (auto c = CheckClear(p, t.Pool, Cat(w, ": prefix")); !c) return c;
      for (const auto& sv : r.Servers)
        if (auto c = CheckServer(sv, t.Pool, w); !c) return c;
      if (r.TunnelDelayMs < 0 || r.DirectDelayMs < 0 || r.TunnelSpikeEvery < 0 || r.TunnelSpikeMs < 0)
        return Fail(Bad(Cat(w, ": echo delays must not be negative")));
      if (r.DirectPingMs < 0 || !(r.DirectPingLossPct >= 0 && r.DirectPingLossPct <= 100))
        return Fail(Bad(Cat(w, ": direct_ping_ms must not be negative, direct_ping_loss_pct must lie in 0 to 100")));
    }
  }

  if (s.Home) {
    const IPAddr& gw = s.Home->Gateway;
    if (!gw.IsValid() || !gw.Is4() || gw.IsUnspecified() || gw.IsLoopback() || gw.IsMulticast())
      return Fail(Bad("home gateway must be an IPv4 unicast address"));
    if (SimNetwork().Contains(gw) || t.Pool.Contains(gw))
      return Fail(Bad("home gateway must lie outside the simulator's network and the tunnel pool"));
    if (s.Home->DelayMs < 0) return Fail(Bad("home delay_ms must not be negative"));
    if (s.Home->SpikeEvery < 0 || s.Home->SpikeMs < 0) return Fail(Bad("home spikes must not be negative"));
  }

  std::set<std::string> tokens;
  for (const auto& d : s.Devices) {
    if (d.Token.empty()) return Fail(Bad("a device without token"));
    if (!tokens.insert(d.Token).second) return Fail(Bad("two devices with one token"));
    if (!wg::ParseKeyBase64(d.PublicKey)) return Fail(Bad(Cat("device ", Quote(d.DeviceID), ": public_key is not a base64 key")));
    if (d.Address.IsValid() && (!inPool(d.Address.Addr()) || d.Address.Addr() == t.Gateway))
      return Fail(Bad(Cat("device ", Quote(d.DeviceID), ": address ", d.Address, " must be a free host of the pool")));
  }
  for (const auto& e : s.Script)
    if (auto r = Validate(e); !r) return r;
  std::set<AddrPort> servers;
  for (const auto& g : s.Games)
    for (const auto& r : g.Regions) servers.insert(r.Servers.begin(), r.Servers.end());
  for (const auto& sv : s.Internet) {
    if (auto c = CheckServer(sv, t.Pool, "internet"); !c) return c;
    if (!servers.insert(sv).second) return Fail(Bad(Cat("internet: server ", sv, " twice or also a game server")));
  }
  return Ok();
}

Result<Scenario> ParseScenario(std::string_view text) {
  auto s = json::DecodeText<Scenario>(text);
  if (!s) return Fail(Error::Wrap("scenario", s.error()));
  ApplyDefaults(*s);
  if (auto r = Validate(*s); !r) return Fail(r.error());
  return s;
}

Result<ScriptEntry> ParseScriptEntry(std::string_view text) {
  auto e = json::DecodeText<ScriptEntry>(text);
  if (!e) return Fail(Error::Wrap("script", e.error()));
  if (auto r = Validate(*e); !r) return Fail(r.error());
  return e;
}

Result<std::vector<ScriptEntry>> ParseScriptEntries(std::string_view text) {
  auto j = json::Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(Errc::Invalid, "script: malformed JSON");
  std::vector<ScriptEntry> out;
  if (j.is_array()) {
    auto v = json::Decode<std::vector<ScriptEntry>>(j);
    if (!v) return Fail(Error::Wrap("script", v.error()));
    out = std::move(*v);
  } else {
    auto e = json::Decode<ScriptEntry>(j);
    if (!e) return Fail(Error::Wrap("script", e.error()));
    out.push_back(std::move(*e));
  }
  for (const auto& e : out)
    if (auto r = Validate(e); !r) return Fail(r.error());
  return out;
}

Plan MakePlan(const Scenario& s, const std::string& base) {
  Plan p;
  p.Base = base;
  p.HubNetns = Cat(base, "-hub");
  p.ClientNetns = Cat(base, "-client");
  p.VethClient = Cat(base, "c");
  p.VethHub = Cat(base, "h");
  p.ClientAddr = IPAddr::V4(198, 18, 0, 2);
  p.HubAddr = IPAddr::V4(198, 18, 0, 1);
  p.API = AddrPort(p.HubAddr, s.APIPort);
  if (s.Tunnel.Relay) p.Relay = AddrPort(IPAddr::V4(198, 18, 250, 1), s.Tunnel.Relay->Port);
  for (std::size_t i = 0; i < s.Edges.size(); ++i) {
    EdgePlan e;
    e.Index = i;
    auto octet = static_cast<std::uint8_t>(i + 1);
    e.Public = IPAddr::V4(198, 18, octet, 2);
    e.HubSide = IPAddr::V4(198, 18, octet, 1);
    e.Gateway = s.Edges[i].Gateway;
    e.Netns = Cat(base, "-e", i + 1);
    e.WGName = Cat(base, "w", i + 1);
    e.VethEdge = Cat(base, "e", i + 1);
    e.VethHub = Cat(base, "i", i + 1);
    e.PrivateKey = wg::GeneratePrivateKey();
    e.PublicKey = wg::PublicKeyOf(e.PrivateKey);
    p.Edges.push_back(e);
  }
  return p;
}

}  // namespace velmo::sim

VELMO_JSON(velmo::sim::Scenario)
VELMO_JSON(velmo::sim::ScriptEntry)
