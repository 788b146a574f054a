// The physical adapter behind the default route, and the VPN test.
#include <map>
#include <optional>

#include "base/strings.h"
#include "netcfg/netcfg.h"

namespace velmo::netcfg {
namespace {

// Capitals are not matched: the caller lowercases its text first.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool NameLooksLikeVPN(std::string_view text) {
  std::string s = ToLower(text);
  for (std::string_view w : {"vpn", "wintun", "wireguard", "tap-windows", "tap-win32"})
    if (s.find(w) != std::string::npos) return true;
  // A word (a maximal run of letters and digits) that is "tun" once its
  // trailing digits are removed: tun, tun0, tun12.
  for (std::size_t i = 0; i < s.size();) {
    if (!IsAlnum(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && IsAlnum(s[j])) ++j;
    // "tun0" is cut to "tun" and matches; "tunnel" stays whole and doesn't; a word of digits alone
    // ends up empty.
    std::string_view word(s.data() + i, j - i);
    while (!word.empty() && word.back() >= '0' && word.back() <= '9') word.remove_suffix(1);
    if (word == "tun") return true;
    i = j;
  }
  return false;
}

// link points into the list defaultRoute got from Links, so a Candidate must not outlive that
// list.
struct Candidate {
  const Link* link;
  IPAddr next_hop;
  std::uint64_t metric;
  bool vpn;
};

}  // namespace

bool looksLikeVPN(std::uint32_t if_type, std::string_view alias, std::string_view description) {
  // Tested before the names, so a PPP link whose name contains "vpn" still counts as physical.
  if (if_type == kIfTypePPP) return false;
  if (if_type == kIfTypePropVirtual || if_type == kIfTypeTunnel) return true;
  return NameLooksLikeVPN(alias) || NameLooksLikeVPN(description);
}

Result<Physical> defaultRoute(System& sys, std::uint64_t tunnel) {
  auto routes = sys.Routes();
  if (!routes) return Fail(routes.error());
  auto links = sys.Links();
  if (!links) return Fail(links.error());
  std::map<std::uint64_t, const Link*> by_luid;
  for (const Link& l : *links) by_luid.emplace(l.luid, &l);

  std::optional<Candidate> pick;
  for (const Route& r : *routes) {
    // Zero prefix bits mark a default route; those through the tunnel itself are left out.
    if (!r.dst.IsValid() || r.dst.Bits() != 0 || !r.dst.Addr().Is4() || r.luid == tunnel) continue;
    auto it = by_luid.find(r.luid);
    if (it == by_luid.end() || !it->second->up || !it->second->ipv4) continue;
    const Link& l = *it->second;
    Candidate c{&l, r.next_hop, std::uint64_t{r.metric} + l.metric, looksLikeVPN(l.type, l.name, l.description)};
    // Any non-VPN link beats any VPN link, whatever the metrics; within the same kind the lower
    // sum of route and link metric wins, so 25 + 10 beats 0 + 50. A tie keeps the earlier route. A
    // VPN link is still picked when nothing else qualifies.
    if (!pick || (pick->vpn && !c.vpn) || (pick->vpn == c.vpn && c.metric < pick->metric)) pick = c;
  }
  if (!pick) return Fail(Errc::Unavailable, "no default route outside the tunnel: is the computer online?");

  auto addrs = sys.Addresses();
  if (!addrs) return Fail(addrs.error());
  std::optional<IPAddr> src;
  for (const Address& a : *addrs) {
    if (a.luid != pick->link->luid || !a.prefix.IsValid()) continue;
    const IPAddr& ip = a.prefix.Addr();
    if (!ip.Is4() || ip.IsLinkLocalUnicast() || a.skip_as_source) continue;
    // The first usable address is a fallback; a later Preferred one replaces it, and of several
    // Preferred ones the last is kept.
    if (!src || a.dad == DadState::Preferred) src = ip;
  }
  if (!src) return Fail(Errc::NotFound, "the physical adapter has no IPv4 address");

  Physical p;
  p.LUID = pick->link->luid;
  p.Index = pick->link->index;
  // A route without a valid next hop is reported with 0.0.0.0.
  p.NextHop = pick->next_hop.IsValid() ? pick->next_hop : IPAddr::V4(0u);
  p.Src = *src;
  p.Name = pick->link->name;
  return p;
}

}  // namespace velmo::netcfg
