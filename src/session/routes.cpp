#include "session/routes.h"

#include <algorithm>

#include "apitypes/error.h"
#include "base/strings.h"
#include "rules/prefixset.h"

namespace velmo::session {

std::atomic<std::int32_t> portHint{0};

std::vector<AddrPort> endpointsOf(const apitypes::ConnectResponse& reply) {
  const auto& peer = reply.Tunnel.Peer;
  std::vector<AddrPort> out{peer.Endpoint};
  if (peer.AltPort != 0 && peer.AltPort != peer.Endpoint.Port()) out.emplace_back(peer.Endpoint.Addr(), peer.AltPort);
  return out;
}

std::size_t startPort(const apitypes::ConnectResponse& reply) {
  std::int32_t hint = portHint.load();
  if (hint < 0) return 0;
  return static_cast<std::size_t>(hint) < endpointsOf(reply).size() ? static_cast<std::size_t>(hint) : 0;
}

std::vector<Prefix> carried(const std::vector<Prefix>& list, std::size_t* skipped) {
  std::vector<Prefix> out;
  out.reserve(list.size());
  std::size_t left = 0;
  for (const Prefix& p : list) {
    Prefix q = p;
    // An IPv4 prefix written in its mapped form is still IPv4.
    if (q.IsValid() && q.Addr().Is4In6() && q.Bits() >= 96) q = Prefix(q.Addr().Unmap(), q.Bits() - 96);
    if (!q.IsValid() || !q.Addr().Is4()) {
      ++left;
      continue;
    }
    out.push_back(q.Masked());
  }
  if (skipped) *skipped = left;
  return out;
}

std::vector<Prefix> routesOf(const apitypes::ConnectResponse& reply, const std::vector<Prefix>& block,
                             const std::vector<IPAddr>& held) {
  const std::vector<Prefix> allowed = carried(reply.AllowedIPs);
  std::vector<Prefix> out;
  if (held.empty()) {
    out = allowed;
  } else {
    std::vector<IPAddr> hosts;
    hosts.reserve(held.size());
    for (const IPAddr& a : held) {
      // A held IPv4 address may come in its mapped form; it is still the
      // IPv4 address that must stay out of the IPv4 routes.
      IPAddr u = a.Unmap();
      if (u.Is4()) hosts.push_back(u);
    }
    std::sort(hosts.begin(), hosts.end());
    // Only a prefix that holds a held address is cut, in its place; the
    // others stay as the reply gave them, so that a hold change touches the
    // routes it changes and no more.
    out.reserve(allowed.size());
    for (const Prefix& p : allowed) {
      auto first = std::lower_bound(hosts.begin(), hosts.end(), p.Addr());
      auto last = first;
      while (last != hosts.end() && p.Contains(*last)) ++last;
      if (first == last) {
        out.push_back(p);
        continue;
      }
      std::vector<Prefix> cut;
      for (auto it = first; it != last; ++it) cut.emplace_back(*it, 32);
      for (const Prefix& q : rules::Subtract({p}, cut)) out.push_back(q);
    }
  }
  if (block.empty()) return out;
  for (const Prefix& p : carried(rules::Subtract(block, allowed))) out.push_back(p);
  return out;
}

transport::Peer PeerOf(const apitypes::ConnectResponse& reply) {
  const auto& t = reply.Tunnel;
  transport::Peer p;
  p.PublicKey = t.Peer.PublicKey;
  p.Endpoint = t.Peer.Endpoint;
  p.AllowedIPs = reply.AllowedIPs;
  p.Keepalive = std::chrono::seconds(t.Peer.PersistentKeepalive);
  p.Obfuscation = t.Obfuscation;
  p.Antiloss = antilossOf(t.Antiloss, t.Relay);
  return p;
}

std::optional<antiloss::Options> antilossOf(const std::optional<apitypes::AntilossParams>& antiloss,
                                            const std::optional<apitypes::RelayParams>& relay) {
  if (!antiloss) return std::nullopt;
  antiloss::Options o;
  // Bounded before the conversion, which would overflow on a huge value.
  o.Delay = std::chrono::milliseconds(std::clamp<std::int64_t>(antiloss->DelayMs, 0, kMaxCopyDelayMs));
  o.MaxSize = 600;
  o.Rate = 400;
  if (relay) o.Relay = relay->Endpoint;
  return o;
}

transport::Peer peerOf(const apitypes::ConnectResponse& reply, std::size_t index) {
  transport::Peer peer = PeerOf(reply);
  auto eps = endpointsOf(reply);
  if (index < eps.size()) peer.Endpoint = eps[index];
  return peer;
}

Result<void> checkReply(const apitypes::ConnectResponse& reply) {
  const std::int64_t keepalive = reply.Tunnel.Peer.PersistentKeepalive;
  if (keepalive < 0 || keepalive > 65535)
    return Fail(Errc::Protocol,
                Cat("connect reply: persistent_keepalive ", keepalive, " is outside 0 to 65535 seconds"));
  if (const auto& a = reply.Tunnel.Antiloss; a && (a->DelayMs < 0 || a->DelayMs > kMaxCopyDelayMs))
    return Fail(Errc::Protocol,
                Cat("connect reply: delay_ms ", a->DelayMs, " is outside 0 to ", kMaxCopyDelayMs, " ms"));
  return Ok();
}

bool refusedByService(const Error& err) {
  // Find gives the first record at or after a link; asking from every link
  // visits every record of the chain. A record the service wrote itself has
  // its own code; one made from a status alone is "http_" and the status.
  // A 5xx without the service's record is a gateway's or a proxy's answer
  // (a 502 or 504 in front of a service that may have taken the request).
  for (const Error* link = &err; link && !link->Empty(); link = link->Cause())
    if (const auto* e = link->Find<apitypes::Error>();
        e && ((e->Status >= 400 && e->Status < 500) || !e->Code.starts_with("http_")))
      return true;
  return false;
}

std::vector<IPAddr> sortedAddrs(std::vector<IPAddr> list) {
  std::sort(list.begin(), list.end());
  return list;
}

Duration measureBudget(const Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return kMeasureLimit;
  return std::min(kMeasureLimit, *left / 3);
}

Duration healthTimeout(double rtt_ms) {
  using namespace std::chrono;
  constexpr Duration lo = milliseconds(500), hi = seconds(2);
  if (!(rtt_ms > 0)) return lo;
  if (rtt_ms * 3 >= 2000) return hi;  // also keeps huge values out of the conversion
  Duration d = duration_cast<Duration>(duration<double, std::milli>(rtt_ms * 3));
  return std::clamp(d, lo, hi);
}

namespace {
struct Readdressed {};
}  // namespace

Error errReaddressed() {
  return Error::WithPayload(Errc::Protocol, "the device got another tunnel address", Readdressed{});
}

bool isReaddressed(const Error& e) { return e.Find<Readdressed>() != nullptr; }

HealthRound::Verdict HealthRound::Note(bool lost) {
  if (lost) {
    ++misses;
    Duration limit = seen ? failAfter : connectTimeout;
    if (misses * kProbeInterval >= limit) {
      misses = 0;
      return Verdict::Lost;
    }
    return Verdict::None;
  }
  bool first = !seen;
  if (first) answered.store(true);
  misses = 0;
  seen = true;
  return first ? Verdict::FirstAnswer : Verdict::None;
}

}  // namespace velmo::session
