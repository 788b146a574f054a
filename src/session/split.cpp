/*
 * Works out which addresses must bypass the split device and which prefixes it sends into the
 * tunnel or blocks, and keeps both current while a session runs. newSplitTunnel builds the system
 * side and the device and resolves the kept nodes once; configure then brings up the interface,
 * with the half-default routes last. Start and Follow both go through setRoutes, which renews the
 * host routes in keepOff before it replaces the device's tables, while watchAdapter repeats
 * keepOff alone. Follow and watchAdapter serialize on change_ and take mu_ inside it just long
 * enough to copy the reply and the held list.
 */
#include "session/split.h"

#include <algorithm>

#include "base/strings.h"
#include "rules/prefixset.h"
#include "session/env.h"
#include "session/routes.h"

namespace velmo::session {

namespace {

std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

// The host of a "host:port" text, or the whole text when it has no port.
std::string hostOf(const std::string& text) {
  if (text.starts_with('[')) {
    // "[2001:db8::5]:443" gives "2001:db8::5"; without the closing bracket the text is returned as
    // it stands.
    auto close = text.find(']');
    return close == std::string::npos ? text : text.substr(1, close - 1);
  }
  auto colon = text.rfind(':');
  if (colon == std::string::npos || text.find(':') != colon) return text;  // no port, or a bare IPv6 address
  return text.substr(0, colon);
}

// Adds the address of a node's "host:port" (or bare host) text.
void addNode(const Context& ctx, Env& env, const std::string& text, std::vector<IPAddr>& out) {
  if (text.empty()) return;
  if (auto ap = AddrPort::Parse(text)) {
    out.push_back(ap->Addr());
    return;
  }
  for (const IPAddr& a : lookup(ctx, env, hostOf(text))) out.push_back(a);
}

}  // namespace

std::string urlHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::vector<IPAddr> lookup(const Context& ctx, Env& env, const std::string& host) {
  // A literal address is returned unfiltered, IPv6 included; the IPv4 rule below applies to
  // resolved names only.
  if (auto a = IPAddr::Parse(host)) return {*a};
  if (host.empty() || !env.resolve) return {};
  auto found = env.resolve(ctx, host, kKeepLookup);
  if (!found) return {};
  std::vector<IPAddr> out;
  for (const IPAddr& a : *found)
    if (a.Unmap().Is4()) out.push_back(a.Unmap());
  return out;
}

std::vector<IPAddr> keepAddrs(const Context& ctx, Env& env) {
  std::vector<IPAddr> out;
  if (env.edges) {
    // A failed edge list is skipped, and the API's host is still added below.
    if (auto edges = env.edges(ctx)) {
      for (const auto& e : *edges) {
        addNode(ctx, env, e.Endpoint, out);
        addNode(ctx, env, e.Probe, out);
      }
    }
  }
  if (std::string host = urlHost(env.apiBase); !host.empty()) addNode(ctx, env, host, out);
  return out;
}

Result<std::unique_ptr<SplitTunnel>> newSplitTunnel(const Context& ctx, Env& env, std::shared_ptr<wg::Tun> tun,
                                                    const apitypes::ConnectResponse& reply, const Options& opts) {
  std::shared_ptr<split::System> sys = env.newSystem(opts.Log);
  if (!sys) return Fail(Errc::Unsupported, "split tunnel: no system side on this system");
  // Set before the device is built on this system side. opts.Split must hold a value here.
  sys->Pick(opts.Split->Programs);
  auto dev = env.newSplitDevice(std::move(tun), sys, static_cast<int>(reply.Tunnel.MTU), reply.Tunnel.Address.Addr(),
                                opts.Log);
  if (!dev) return Fail(dev.error());
  auto st = std::make_unique<SplitTunnel>();
  st->dev = std::move(*dev);
  st->sys = std::move(sys);
  st->block = opts.Block;
  // The one place the list is filled; keepOff reuses it on each call without resolving again.
  st->keep = keepAddrs(ctx, env);
  st->log = opts.Log;
  st->log.Info("split tunnel", {{"programs", listText(opts.Split->Programs)}, {"kept_off", st->keep.size()}});
  return st;
}

Result<std::unique_ptr<netcfg::Interface>> SplitTunnel::configure(Env& env, wg::Tun& adapter,
                                                                  const apitypes::ConnectResponse& reply,
                                                                  const std::vector<IPAddr>& held) {
  // No routes are passed yet: the half-default ones are added at the end, once the bypass is in
  // place.
  auto iface = env.configure(adapter, reply.Tunnel.Address, static_cast<std::uint32_t>(reply.Tunnel.MTU), {});
  if (!iface) return Fail(iface.error());
  std::unique_ptr<netcfg::Interface> cfg = std::move(*iface);
  // bypass and capture point into the interface that is returned to the caller, so they are usable
  // only as long as the caller keeps it alive.
  bypass = dynamic_cast<netcfg::Bypasser*>(cfg.get());
  if (!bypass) {
    (void)cfg->Close();
    return Fail(Errc::Unsupported, "split tunnel: this system cannot keep our nodes off the tunnel");
  }
  capture = dynamic_cast<netcfg::Capturer*>(cfg.get());
  if (auto* m = dynamic_cast<netcfg::Metricer*>(cfg.get())) {
    if (auto ok = m->SetMetric(kSplitMetric); !ok)
      log.Warn("split tunnel: the interface's metric", {{"error", ok.error()}});
  }
  // Must be set before setRoutes, because keepOff only removes entries from this list and adds
  // none.
  before = held;
  if (auto ok = setRoutes(reply, held, "start"); !ok) {
    (void)cfg->Close();
    return Fail(ok.error());
  }
  // Last on purpose: with these routes in place before the host routes, traffic to the service's
  // own nodes would enter the adapter.
  if (auto ok = cfg->SetRoutes(netcfg::halfDefaultRoutes()); !ok) {
    (void)cfg->Close();
    return Fail("split tunnel routes", ok.error());
  }
  return cfg;
}

std::vector<Prefix> SplitTunnel::tunnelPrefixes(const apitypes::ConnectResponse& reply,
                                                const std::vector<IPAddr>& held) const {
  std::vector<Prefix> out = routesOf(reply, {}, held);
  for (const IPAddr& a : follow) {
    IPAddr u = a.Unmap();
    if (!u.IsValid() || std::find_if(held.begin(), held.end(), [&](const IPAddr& h) { return h.Unmap() == u; }) != held.end())
      continue;
    out.emplace_back(u, u.BitLen());
  }
  return out;
}

std::vector<Prefix> SplitTunnel::blockPrefixes(const apitypes::ConnectResponse& reply) const {
  return rules::Subtract(block, reply.AllowedIPs);
}

Result<void> SplitTunnel::setRoutes(const apitypes::ConnectResponse& reply, const std::vector<IPAddr>& held,
                                    const char* reason) {
  // On failure the device keeps its former tables.
  if (auto ok = keepOff(reply, held, reason); !ok) return ok;
  dev->SetRoutes(tunnelPrefixes(reply, held), blockPrefixes(reply));
  return Ok();
}

Result<void> SplitTunnel::keepOff(const apitypes::ConnectResponse& reply, const std::vector<IPAddr>& held,
                                  const char* reason) {
  // An address released once is gone from the list, so holding it again later brings no host route
  // back.
  std::erase_if(before, [&](const IPAddr& a) { return std::find(held.begin(), held.end(), a) == held.end(); });
  std::vector<IPAddr> list = keep;
  list.insert(list.end(), before.begin(), before.end());
  list.push_back(reply.Tunnel.Peer.Endpoint.Addr());
  if (reply.Tunnel.Relay) list.push_back(reply.Tunnel.Relay->Endpoint.Addr());
  auto now = bypass->SetBypass(list);
  if (!now) return Fail("split tunnel: keep our nodes off it", now.error());
  // phys starts out default-constructed, so the first success normally reports a change. The log
  // line comes before the assignment because it needs the old index for "was"; the system side is
  // told only when something differs.
  if (*now != phys) {
    log.Info("split tunnel: physical adapter changed",
             {{"index", now->Index},
              {"name", now->Name},
              {"address", now->Src},
              {"gateway", now->NextHop},
              {"was", phys.Index},
              {"on", reason}});
    phys = *now;
    sys->Adapter(phys.Index, phys.Src);
  }
  return Ok();
}

// The session's side of split mode.

bool Session::Split() const { return split_ != nullptr; }

std::optional<split::Stats> Session::SplitStats() const {
  if (!split_) return std::nullopt;
  return split_->dev->Stats();
}

std::map<AddrPort, split::UDPCount> Session::PickedUDP() const {
  if (!split_) return {};
  return split_->dev->PickedUDP();
}

std::map<AddrPort, split::UDPCount> Session::PickedUDPOf(const std::function<bool(std::uint32_t)>& filter) const {
  if (!split_) return {};
  return split_->dev->PickedUDPOf(filter);
}

// Changes the system side's program list only; routes and device tables stay as they are. False
// means the session is not in split mode.
bool Session::Pick(const std::vector<std::string>& programs) {
  if (!split_) return false;
  split_->sys->Pick(programs);
  opts_.Log.Info("split tunnel", {{"programs", listText(programs)}});
  return true;
}

Result<void> Session::Follow(const std::vector<IPAddr>& addresses) {
  if (!split_) return Ok();
  std::lock_guard change(change_);
  if (down_) return Ok();
  // Sorting makes the comparison below independent of the caller's order, so a reordered list
  // re-applies nothing.
  std::vector<IPAddr> next = sortedAddrs(addresses);
  if (next == split_->follow) return Ok();
  split_->follow = std::move(next);
  apitypes::ConnectResponse reply;
  std::vector<IPAddr> hold;
  {
    std::lock_guard lk(mu_);
    reply = resp_;
    hold = hold_;
  }
  return split_->setRoutes(reply, hold, "follow");
}

// Ends when Sleep returns false or the session is down. A failed keepOff is logged and tried again
// on the next round, and checkCapture runs once change_ is released.
void Session::watchAdapter(ContextPtr ctx) {
  while (env_->clock->Sleep(*ctx, kAdapterWatch)) {
    {
      std::lock_guard change(change_);
      if (down_) break;
      apitypes::ConnectResponse reply;
      std::vector<IPAddr> hold;
      {
        std::lock_guard lk(mu_);
        reply = resp_;
        hold = hold_;
      }
      if (auto ok = split_->keepOff(reply, hold, "watch"); !ok)
        opts_.Log.Warn("split tunnel: physical adapter", {{"error", ok.error()}});
    }
    checkCapture();
  }
}

void Session::checkCapture() {
  if (!split_->capture) return;
  auto got = split_->capture->CapturedBy();
  // An unreadable table leaves captor alone, so the next good answer is compared with the last
  // known one.
  if (!got) {
    opts_.Log.Warn("split tunnel: another VPN's routes", {{"error", got.error()}});
    return;
  }
  if (*got == split_->captor) return;
  // The old value is kept for "released", whose new captor has no name. A direct switch from one
  // captor to another emits just "captured" with the new name.
  netcfg::Captor was = std::exchange(split_->captor, *got);
  if (*got == netcfg::Captor{})
    emit("released", was.Name, Route());
  else
    emit("captured", got->Name, Route());
}

}  // namespace velmo::session
