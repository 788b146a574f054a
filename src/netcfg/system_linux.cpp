// The System over rtnetlink: links, IPv4 addresses, IPv4 policy rules and
// routes (changes in the main table only) of the network namespace the System
// was made in.
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "netcfg/netlink_linux.h"
#include "netcfg/system.h"

namespace velmo::netcfg {
namespace {

// The interface type, numbered as IANA's ifType, from the hardware type and
// the driver kind.
std::uint32_t IanaType(std::uint16_t arphrd, std::string_view kind) {
  static constexpr std::string_view kVirtual[] = {"tun", "wireguard", "amneziawg"};
  static constexpr std::string_view kTunnels[] = {"ipip", "gre", "gretap", "sit", "vti", "vti6",
                                                  "ip6tnl", "ip6gre", "ip6gretap", "xfrm"};
  if (arphrd == ARPHRD_PPP) return kIfTypePPP;
  if (arphrd == ARPHRD_LOOPBACK) return kIfTypeLoopback;
  // The driver kind is looked at before plain Ethernet, because some virtual links carry an
  // Ethernet hardware type. A TAP device has kind tun and ARPHRD_ETHER and must come out as
  // proprietary virtual; gretap likewise must come out as a tunnel.
  if (arphrd == ARPHRD_NONE || std::find(std::begin(kVirtual), std::end(kVirtual), kind) != std::end(kVirtual))
    return kIfTypePropVirtual;
  if (arphrd == ARPHRD_TUNNEL || arphrd == ARPHRD_TUNNEL6 || arphrd == ARPHRD_SIT || arphrd == ARPHRD_IPGRE ||
      arphrd == ARPHRD_IP6GRE || std::find(std::begin(kTunnels), std::end(kTunnels), kind) != std::end(kTunnels))
    return kIfTypeTunnel;
  if (arphrd == ARPHRD_ETHER) return kIfTypeEthernet;
  return kIfTypeOther;
}

// An attribute that is not exactly four bytes long gives an unset address, so nothing is read past
// its end or cut short.
IPAddr Addr4(const std::uint8_t* p, std::size_t n) { return n == 4 ? IPAddr::V4Bytes(p) : IPAddr(); }

bool IsSet(const IPAddr& a) { return a.IsValid() && !a.IsUnspecified(); }

// A main-table route as the kernel keeps it, with what it takes to add it
// again elsewhere or at another priority.
struct KernelRoute {
  Prefix dst;
  std::uint32_t oif = 0;
  IPAddr gateway;
  std::uint32_t priority = 0;
  // Stays in force when AddRoute is given protocol 0, which stands for a static route of ours.
  std::uint8_t protocol = RTPROT_STATIC;
  std::uint8_t scope = RT_SCOPE_UNIVERSE;
  IPAddr prefsrc;
  // MovePriorities passes such hops over, since one of them is only a part of the kernel's route.
  bool multipath = false;  // one hop of a multipath route
};

// The MTU travels beside the Link because it belongs to Settings; the same dump serves Links and
// GetSettings.
struct KernelLink {
  Link link;
  std::uint32_t mtu = 0;
};

// The public methods take the lock and then call private helpers that expect it to be held. The
// mutex is not recursive, so a public method must not call another one. Reads dump a whole kernel
// table and filter it here, while writes are single acknowledged requests. The kernel keeps no
// interface metric, so settings_ supplies it: SetSettings records it, AddRoute adds it to a
// route's priority and AddrRequest hands it to the kernel with an address.
class LinuxSystem final : public System {
 public:
  explicit LinuxSystem(std::unique_ptr<Netlink> nl) : nl_(std::move(nl)) {}

  Result<std::vector<Link>> Links() override {
    std::lock_guard lock(mu_);
    auto links = DumpLinks();
    if (!links) return Fail(links.error());
    std::vector<Link> out;
    for (auto& k : *links) out.push_back(std::move(k.link));
    return out;
  }

  Result<Settings> GetSettings(std::uint64_t luid) override {
    std::lock_guard lock(mu_);
    auto links = DumpLinks();
    if (!links) return Fail(links.error());
    for (const auto& k : *links) {
      if (k.link.luid != luid) continue;
      // An interface without IPv4 ends the search and is reported just like a missing one.
      if (!k.link.ipv4) break;
      // The first lookup of an interface creates a default entry, with automatic metric on and
      // metric 0. The MTU is then taken from the dump, as the kernel's value may have changed
      // since it was written here.
      Settings s = settings_[luid];
      s.mtu = k.mtu;
      return s;
    }
    return Fail(Errc::NotFound, Cat("interface ", luid, ": no IPv4 settings"));
  }

  Result<void> SetSettings(std::uint64_t luid, const Settings& s) override {
    std::lock_guard lock(mu_);
    auto index = Index(luid);
    if (!index) return Fail(index.error());
    NlRequest req(RTM_NEWLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = *index;
    ifi.ifi_flags = IFF_UP;
    // The change mask names only IFF_UP, so the link's other flags keep their values.
    ifi.ifi_change = IFF_UP;
    req.Header(ifi);
    req.AttrU32(IFLA_MTU, s.mtu);
    if (auto r = nl_->Ack(req); !r) return Fail("set link", r.error());

    Settings& cur = settings_[luid];
    // The old metric has to be read before cur is overwritten, because the routes are moved by the
    // difference. The entry itself is changed only after the kernel has acknowledged the link
    // request.
    std::uint32_t old = cur.metric;
    cur = s;
    if (s.metric != old)
      if (auto r = MovePriorities(static_cast<std::uint32_t>(*index), old, s.metric); !r) return r;
    return Ok();
  }

  Result<void> SetAddresses(std::uint64_t luid, const Prefix& address) override {
    std::lock_guard lock(mu_);
    if (!address.IsValid() || !address.Addr().Is4()) return Fail(Errc::Invalid, Cat(address, ": not an IPv4 address"));
    auto index = Index(luid);
    if (!index) return Fail(index.error());
    auto current = DumpAddrs();
    if (!current) return Fail(current.error());
    for (const auto& [a, peer] : *current) {
      if (a.luid != luid || (a.prefix == address && peer == address.Addr())) continue;
      auto r = AddrRequest(RTM_DELADDR, 0, *index, a.prefix, peer);
      // Deleting a primary address can take its secondaries in the same subnet with it, so a later
      // entry of this list may be gone already.
      if (!r && r.error().Code() != Errc::NotFound) return Fail(Cat("delete address ", a.prefix), r.error());
    }
    // NLM_F_REPLACE lets the request succeed when the address was kept by the loop above, instead
    // of failing with EEXIST.
    return AddrRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, *index, address, address.Addr());
  }

  Result<std::vector<Address>> Addresses() override {
    std::lock_guard lock(mu_);
    auto addrs = DumpAddrs();
    if (!addrs) return Fail(addrs.error());
    std::vector<Address> out;
    for (auto& [a, _] : *addrs) out.push_back(a);
    return out;
  }

  Result<std::vector<Route>> Routes() override {
    std::lock_guard lock(mu_);
    auto routes = DumpRoutes();
    if (!routes) return Fail(routes.error());
    std::vector<Route> out;
    for (const auto& k : *routes) out.push_back(Route{k.dst, k.oif, k.gateway, k.priority, k.protocol, k.prefsrc});
    return out;
  }

  Result<std::vector<Route>> TableRoutes(std::uint32_t table) override {
    std::lock_guard lock(mu_);
    auto routes = DumpRoutes(table);
    if (!routes) return Fail(routes.error());
    std::vector<Route> out;
    for (const auto& k : *routes) out.push_back(Route{k.dst, k.oif, k.gateway, k.priority, k.protocol, k.prefsrc});
    return out;
  }

  Result<std::vector<Rule>> Rules() override {
    std::lock_guard lock(mu_);
    NlRequest req(RTM_GETRULE, 0);
    fib_rule_hdr frh{};
    frh.family = AF_INET;
    req.Header(frh);
    auto msgs = nl_->Dump(req);
    if (!msgs) return Fail("rules", msgs.error());
    std::vector<Rule> out;
    for (const NlMessage& m : *msgs) {
      if (m.type != RTM_NEWRULE) continue;
      auto h = m.Header<fib_rule_hdr>();
      // Rules that do something other than look up a table, such as blackhole or goto, are left
      // out.
      if (h.family != AF_INET || h.action != FR_ACT_TO_TBL) continue;
      Rule r;
      r.table = h.table;
      bool selector = h.src_len > 0 || h.dst_len > 0 || h.tos != 0;
      ForEachAttr(m, sizeof h, [&](std::uint16_t type, const std::uint8_t* p, std::size_t n) {
        switch (type) {
          case FRA_PRIORITY: r.priority = AttrU32(p, n); break;
          // The header has one byte for the table, so a number above 255 arrives only in this
          // attribute, which overrides the header's.
          case FRA_TABLE: r.table = AttrU32(p, n); break;
          case FRA_SUPPRESS_PREFIXLEN: {
            std::uint32_t v = AttrU32(p, n);
            // The kernel stores no suppression as -1, which reads as 4294967295 here and becomes
            // -1 again. A value of 0 stays 0 and passes over default routes only.
            r.suppress_prefixlen = v > 32 ? -1 : static_cast<int>(v);
            break;
          }
          case FRA_FWMARK:
            if (AttrU32(p, n) != 0) selector = true;
            break;
          case FRA_IIFNAME:
          case FRA_OIFNAME:
          case FRA_UID_RANGE:
          case FRA_IP_PROTO:
          case FRA_SPORT_RANGE:
          case FRA_DPORT_RANGE:
          case FRA_L3MDEV:
          case FRA_TUN_ID:
            selector = true;
            break;
          default: break;
        }
      });
      r.general = !selector || (h.flags & FIB_RULE_INVERT);
      out.push_back(r);
    }
    // Rules are consulted by rising priority; the stable sort leaves rules of equal priority in
    // the order the kernel gave them.
    std::stable_sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) { return a.priority < b.priority; });
    return out;
  }

  Result<void> AddRoute(const Route& r) override {
    std::lock_guard lock(mu_);
    if (!r.dst.IsValid() || !r.dst.Addr().Is4()) return Fail(Errc::Invalid, Cat(r.dst, ": not an IPv4 route"));
    auto index = Index(r.luid);
    if (!index) return Fail(index.error());
    KernelRoute k;
    k.dst = r.dst;
    k.oif = static_cast<std::uint32_t>(*index);
    if (IsSet(r.next_hop)) k.gateway = r.next_hop;
    // An on-link route gets link scope and one through a gateway universe scope, the same choice
    // ip route makes by default.
    k.scope = IsSet(k.gateway) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    // The kernel compares only this sum: a route metric of 10 on a link whose metric was set to 5
    // is stored as 15. Routes reports 15 as well, so a route read back must not be passed in again
    // as if its metric were still 10.
    k.priority = r.metric + settings_[r.luid].metric;
    if (r.protocol != 0) k.protocol = r.protocol;
    if (IsSet(r.source) && r.source.Is4()) k.prefsrc = r.source;
    return Add(k);
  }

  Result<void> DeleteRoute(const Route& r) override {
    std::lock_guard lock(mu_);
    if (!r.dst.IsValid() || !r.dst.Addr().Is4()) return Fail(Errc::Invalid, Cat(r.dst, ": not an IPv4 route"));
    auto index = Index(r.luid);
    if (!index) return Fail(index.error());
    KernelRoute k;
    k.dst = r.dst;
    k.oif = static_cast<std::uint32_t>(*index);
    if (IsSet(r.next_hop)) k.gateway = r.next_hop;
    // The priority is left out because a route is named by destination, interface and next hop,
    // whatever its metric.
    return Delete(k, false);
  }

 private:
  static Result<int> Index(std::uint64_t luid) {
    // Checked before the narrowing cast, which could otherwise name a different interface:
    // 4294967298 would turn into 2.
    if (luid == 0 || luid > 0x7fffffff) return Fail(Errc::NotFound, Cat("interface ", luid, ": no such interface"));
    return static_cast<int>(luid);
  }

  Result<std::vector<KernelLink>> DumpLinks() {
    NlRequest req(RTM_GETLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    req.Header(ifi);
    auto msgs = nl_->Dump(req);
    if (!msgs) return Fail("links", msgs.error());
    std::vector<KernelLink> out;
    for (const NlMessage& m : *msgs) {
      if (m.type != RTM_NEWLINK) continue;
      auto h = m.Header<ifinfomsg>();
      KernelLink k;
      k.link.luid = static_cast<std::uint32_t>(h.ifi_index);
      k.link.index = static_cast<std::uint32_t>(h.ifi_index);
      // IFF_UP alone says only that the link was switched on; IFF_RUNNING adds that it can carry
      // traffic. A port that is up without a cable therefore reads as down.
      k.link.up = (h.ifi_flags & IFF_UP) && (h.ifi_flags & IFF_RUNNING);
      ForEachAttr(m, sizeof h, [&](std::uint16_t type, const std::uint8_t* p, std::size_t n) {
        switch (type) {
          case IFLA_IFNAME: k.link.name = AttrString(p, n); break;
          case IFLA_IFALIAS: k.link.description = AttrString(p, n); break;
          case IFLA_MTU: k.mtu = AttrU32(p, n); break;
          case IFLA_LINKINFO:
            ForEachAttr(p, n, [&](std::uint16_t t, const std::uint8_t* q, std::size_t len) {
              if (t == IFLA_INFO_KIND) k.link.kind = AttrString(q, len);
            });
            break;
          case IFLA_AF_SPEC:
            ForEachAttr(p, n, [&](std::uint16_t family, const std::uint8_t*, std::size_t) {
              // The presence of an AF_INET block is what marks the link as having IPv4 settings;
              // its contents are not read.
              if (family == AF_INET) k.link.ipv4 = true;
            });
            break;
          default: break;
        }
      });
      // Has to wait until the attributes are read, since the driver kind comes from one of them.
      k.link.type = IanaType(h.ifi_type, k.link.kind);
      out.push_back(std::move(k));
    }
    return out;
  }

  // Each IPv4 address with its peer address (IFA_ADDRESS).
  Result<std::vector<std::pair<Address, IPAddr>>> DumpAddrs() {
    NlRequest req(RTM_GETADDR, 0);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    req.Header(ifa);
    auto msgs = nl_->Dump(req);
    if (!msgs) return Fail("addresses", msgs.error());
    std::vector<std::pair<Address, IPAddr>> out;
    for (const NlMessage& m : *msgs) {
      if (m.type != RTM_NEWADDR) continue;
      auto h = m.Header<ifaddrmsg>();
      if (h.ifa_family != AF_INET) continue;
      IPAddr local, peer;
      std::uint32_t flags = h.ifa_flags;
      ForEachAttr(m, sizeof h, [&](std::uint16_t type, const std::uint8_t* p, std::size_t n) {
        if (type == IFA_LOCAL) local = Addr4(p, n);
        if (type == IFA_ADDRESS) peer = Addr4(p, n);
        // The header holds only the low eight flag bits; where the kernel sends the full 32 bits,
        // they replace those.
        if (type == IFA_FLAGS) flags = AttrU32(p, n);
      });
      // On a point-to-point link IFA_LOCAL is the own address and IFA_ADDRESS the far end.
      // Elsewhere the two are equal, and where only IFA_ADDRESS is given it is taken as the own
      // address.
      if (!local.IsValid()) local = peer;
      if (!local.IsValid()) continue;
      Address a;
      a.luid = h.ifa_index;
      a.prefix = Prefix(local, h.ifa_prefixlen);
      a.skip_as_source = flags & IFA_F_SECONDARY;
      // A failed check is tested first, because such an address may still carry the tentative flag
      // and would otherwise read as merely pending.
      a.dad = (flags & IFA_F_DADFAILED)    ? DadState::Duplicate
              : (flags & IFA_F_TENTATIVE)  ? DadState::Tentative
              : (flags & IFA_F_DEPRECATED) ? DadState::Deprecated
                                           : DadState::Preferred;
      out.emplace_back(a, peer.IsValid() ? peer : local);
    }
    return out;
  }

  // Serves both adding and deleting, which must name the local address, peer and prefix length
  // alike to hit the same entry. On adding, a nonzero interface metric is passed along as the
  // priority of the connected route that the kernel makes for the address, so that this route
  // ranks with those from AddRoute.
  Result<void> AddrRequest(std::uint16_t type, std::uint16_t flags, int index, const Prefix& p, const IPAddr& peer) {
    NlRequest req(type, flags);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<std::uint8_t>(p.Bits());
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = static_cast<std::uint32_t>(index);
    req.Header(ifa);
    req.Attr(IFA_LOCAL, p.Addr().Bytes(), 4);
    req.Attr(IFA_ADDRESS, peer.Bytes(), 4);
    if (type == RTM_NEWADDR)
      if (std::uint32_t metric = settings_[static_cast<std::uint64_t>(index)].metric)
        req.AttrU32(IFA_RT_PRIORITY, metric);
    return nl_->Ack(req);
  }

  Result<std::vector<KernelRoute>> DumpRoutes(std::uint32_t want_table = RT_TABLE_MAIN) {
    NlRequest req(RTM_GETROUTE, 0);
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    req.Header(rtm);
    auto msgs = nl_->Dump(req);
    if (!msgs) return Fail("routes", msgs.error());
    std::vector<KernelRoute> out;
    for (const NlMessage& m : *msgs) {
      if (m.type != RTM_NEWROUTE) continue;
      auto h = m.Header<rtmsg>();
      // Leaves out local, broadcast, blackhole and similar types as well as cached clones, so a
      // dump of kLocalTable does not show the host's own addresses.
      if (h.rtm_family != AF_INET || h.rtm_type != RTN_UNICAST || (h.rtm_flags & RTM_F_CLONED)) continue;
      std::uint32_t table = h.rtm_table;
      IPAddr dst = IPAddr::V4(0u);
      KernelRoute k;
      k.protocol = h.rtm_protocol;
      k.scope = h.rtm_scope;
      std::vector<KernelRoute> hops;
      ForEachAttr(m, sizeof h, [&](std::uint16_t type, const std::uint8_t* p, std::size_t n) {
        switch (type) {
          case RTA_TABLE: table = AttrU32(p, n); break;
          case RTA_DST: dst = Addr4(p, n); break;
          case RTA_OIF: k.oif = AttrU32(p, n); break;
          case RTA_GATEWAY: k.gateway = Addr4(p, n); break;
          case RTA_PRIORITY: k.priority = AttrU32(p, n); break;
          case RTA_PREFSRC: k.prefsrc = Addr4(p, n); break;
          case RTA_MULTIPATH:
            while (n >= sizeof(rtnexthop)) {
              rtnexthop nh;
              // Copied out rather than read in place, so that the buffer's alignment does not
              // matter.
              std::memcpy(&nh, p, sizeof nh);
              // A length below the header's size could keep the loop from advancing, and one above
              // n would lead the attribute walk past the end.
              if (nh.rtnh_len < sizeof nh || nh.rtnh_len > n) break;
              KernelRoute hop;
              hop.oif = static_cast<std::uint32_t>(nh.rtnh_ifindex);
              hop.multipath = true;
              ForEachAttr(p + sizeof nh, nh.rtnh_len - sizeof nh,
                          [&](std::uint16_t t, const std::uint8_t* q, std::size_t len) {
                            if (t == RTA_GATEWAY) hop.gateway = Addr4(q, len);
                          });
              hops.push_back(hop);
              // Hops are padded to four bytes, but the last may lack its padding. With 13 bytes
              // left and a hop of length 13 the aligned step is 16; without the limit, n would
              // wrap round to a huge value.
              std::size_t step = std::min<std::size_t>(RTNH_ALIGN(nh.rtnh_len), n);
              p += step;
              n -= step;
            }
            break;
          default: break;
        }
      });
      // The request names no table, so routes of other tables arrive too. The test has to follow
      // the attribute walk, because RTA_TABLE may have replaced the header's number.
      if (table != want_table || !dst.IsValid()) continue;
      k.dst = Prefix(dst, h.rtm_dst_len);
      if (hops.empty()) {
        // A route without an outgoing interface is dropped, since routes are told apart by
        // interface.
        if (k.oif) out.push_back(k);
        continue;
      }
      // A multipath route becomes one record for each hop, and the hops take over what is stated
      // once for the whole route. A route with two gateways thus appears twice with the same
      // destination and priority.
      for (KernelRoute& hop : hops) {
        hop.dst = k.dst;
        hop.priority = k.priority;
        hop.protocol = k.protocol;
        hop.scope = k.scope;
        hop.prefsrc = k.prefsrc;
        out.push_back(hop);
      }
    }
    return out;
  }

  void RouteAttrs(NlRequest& req, const KernelRoute& k, bool with_priority) {
    req.AttrU32(RTA_TABLE, RT_TABLE_MAIN);
    // A default route is told by the prefix length 0 in the request's header, so its address is
    // left out.
    if (k.dst.Bits() > 0) req.Attr(RTA_DST, k.dst.Addr().Bytes(), 4);
    req.AttrU32(RTA_OIF, k.oif);
    if (IsSet(k.gateway)) req.Attr(RTA_GATEWAY, k.gateway.Bytes(), 4);
    if (IsSet(k.prefsrc)) req.Attr(RTA_PREFSRC, k.prefsrc.Bytes(), 4);
    if (with_priority) req.AttrU32(RTA_PRIORITY, k.priority);
  }

  Result<void> Add(const KernelRoute& k) {
    // Without NLM_F_EXCL a route to the same destination at the same
    // priority through another interface or next hop is added beside it;
    // only the very same route is refused with EEXIST.
    NlRequest req(RTM_NEWROUTE, NLM_F_CREATE);
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = static_cast<std::uint8_t>(k.dst.Bits());
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_protocol = k.protocol;
    rtm.rtm_scope = k.scope;
    rtm.rtm_type = RTN_UNICAST;
    req.Header(rtm);
    RouteAttrs(req, k, true);
    return nl_->Ack(req);
  }

  // With no priority the kernel deletes the first matching route at any
  // priority; with no gateway, one through any next hop.
  Result<void> Delete(const KernelRoute& k, bool with_priority) {
    NlRequest req(RTM_DELROUTE, 0);
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = static_cast<std::uint8_t>(k.dst.Bits());
    rtm.rtm_table = RT_TABLE_MAIN;
    // In a deletion this scope matches any, so the caller need not know whether the route was
    // added with link or universe scope. The protocol stays 0, which likewise matches any.
    rtm.rtm_scope = RT_SCOPE_NOWHERE;
    req.Header(rtm);
    KernelRoute key = k;
    // The kernel would compare a preferred source if one were sent. It is dropped because it is
    // not part of what names a route.
    key.prefsrc = IPAddr();
    RouteAttrs(req, key, with_priority);
    return nl_->Ack(req);
  }

  // Moves the routes on a link from the old interface metric to the new one:
  // each is added at its new priority, then deleted at its old one.
  Result<void> MovePriorities(std::uint32_t oif, std::uint32_t old_metric, std::uint32_t new_metric) {
    // The list is taken before any change, so routes added by the loop are not visited and moved a
    // second time.
    auto routes = DumpRoutes();
    if (!routes) return Fail(routes.error());
    for (const KernelRoute& k : *routes) {
      if (k.oif != oif || k.multipath) continue;
      // Worked out in signed 64 bits so that it cannot wrap. Priority 100 with the metric going
      // from 50 to 10 gives 60; priority 10 with the metric going from 50 to 0 gives -40, which is
      // raised to 0 below.
      std::int64_t p = std::int64_t{k.priority} - old_metric + new_metric;
      KernelRoute moved = k;
      moved.priority = static_cast<std::uint32_t>(std::clamp<std::int64_t>(p, 0, UINT32_MAX));
      // Needed after the limiting as well: a route already at priority 0 may stay there. Adding it
      // would report Exists, and the deletion would then remove the only copy.
      if (moved.priority == k.priority) continue;
      // Adding first keeps the destination reachable throughout. Exists means that a route already
      // stands at the new priority, so only the old one remains to be deleted.
      if (auto r = Add(moved); !r && r.error().Code() != Errc::Exists)
        return Fail(Cat("route ", k.dst, " at metric ", moved.priority), r.error());
      // The old priority must be sent here, since a deletion without it could hit the copy just
      // added. NotFound is accepted because the route is gone either way.
      if (auto r = Delete(k, true); !r && r.error().Code() != Errc::NotFound)
        return Fail(Cat("delete route ", k.dst, " at metric ", k.priority), r.error());
    }
    return Ok();
  }

  // Guards the netlink connection and settings_ together, and is held for a whole operation, so
  // another caller of this System cannot slip between a dump and the changes based on it.
  std::mutex mu_;
  std::unique_ptr<Netlink> nl_;
  // Entries live as long as this object. A new System starts from metric 0 for all links, even if
  // an earlier one had raised the priorities of their routes.
  std::map<std::uint64_t, Settings> settings_;  // metrics written through this System
};

}  // namespace

// Call it on a thread that is already in the wanted namespace; a netlink socket stays with the one
// it was opened in, even if the thread moves on.
Result<std::shared_ptr<System>> NewSystem(SystemOptions opts) {
  auto nl = Netlink::Open(opts.timeout);
  if (!nl) return Fail(nl.error());
  return std::shared_ptr<System>(std::make_shared<LinuxSystem>(std::move(*nl)));
}

}  // namespace velmo::netcfg
