/*
 * Translates IP Helper rows into netcfg's own records and back without calling the system. Reading
 * passes addresses through AddrOf, which leaves families other than IPv4 and IPv6 unset, and a
 * route or address row that is not IPv4 ends with an unset prefix. Writing passes them through
 * SockaddrOf, which produces only IPv4. The functions that write into a row set the fields they
 * need and leave the others as the caller prepared them.
 */
#include "netcfg/rows_windows.h"

#include <array>
#include <cstring>

#include "base/dll_windows.h"

namespace velmo::netcfg::win {

IPAddr AddrOf(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) return IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&a.Ipv4.sin_addr));
  if (a.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a.Ipv6.sin6_addr, 16);
    return IPAddr::V6(b);
  }
  return {};
}

SOCKADDR_INET SockaddrOf(const IPAddr& a) {
  SOCKADDR_INET s{};
  s.si_family = AF_INET;
  if (a.IsValid() && a.Unmap().Is4()) std::memcpy(&s.Ipv4.sin_addr, a.Unmap().Bytes(), 4);
  return s;
}

Link LinkOf(const MIB_IF_ROW2& row, const MIB_IPINTERFACE_ROW* ipv4) {
  Link l;
  l.luid = row.InterfaceLuid.Value;
  l.index = row.InterfaceIndex;
  l.name = velmo::win::UTF8(row.Alias);
  l.description = velmo::win::UTF8(row.Description);
  l.type = row.Type;
  l.up = row.OperStatus == IfOperStatusUp;
  l.ipv4 = ipv4 != nullptr;
  l.metric = ipv4 ? ipv4->Metric : 0;
  return l;
}

Settings SettingsOf(const MIB_IPINTERFACE_ROW& row) {
  Settings s;
  s.mtu = row.NlMtu;
  s.auto_metric = row.UseAutomaticMetric != FALSE;
  s.metric = row.Metric;
  return s;
}

void ApplySettings(MIB_IPINTERFACE_ROW& row, const Settings& s) {
  row.NlMtu = s.mtu;
  row.UseAutomaticMetric = s.auto_metric ? TRUE : FALSE;
  row.Metric = s.metric;
  row.SitePrefixLength = 0;  // IPv4 rows are refused with one
}

Route RouteOf(const MIB_IPFORWARD_ROW2& row) {
  Route r;
  IPAddr dst = AddrOf(row.DestinationPrefix.Prefix);
  IPAddr hop = AddrOf(row.NextHop);
  r.luid = row.InterfaceLuid.Value;
  r.metric = row.Metric;
  // Origins beyond a byte (the system's own kinds, 10000 and up) read as 255.
  r.protocol = row.Protocol == MIB_IPPROTO_NETMGMT ? 0
               : row.Protocol > 255               ? 255
                                                  : static_cast<std::uint8_t>(row.Protocol);
  // The interface, metric and origin are already filled in here; callers tell an unusable row by
  // its invalid dst.
  if (!dst.Is4() || row.DestinationPrefix.PrefixLength > 32) return r;
  r.dst = Prefix(dst, row.DestinationPrefix.PrefixLength);
  r.next_hop = hop.Is4() ? hop : IPAddr::V4(0u);
  return r;
}

void FillRoute(MIB_IPFORWARD_ROW2& row, const Route& r) {
  row.InterfaceLuid.Value = r.luid;
  row.DestinationPrefix.Prefix = SockaddrOf(r.dst.Masked().Addr());
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(r.dst.Bits());
  row.NextHop = SockaddrOf(r.next_hop);
  row.Metric = r.metric;
  // RouteOf reads this origin back as 0, which stands for a static route of ours.
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
}

Address AddressOf(const MIB_UNICASTIPADDRESS_ROW& row) {
  Address a;
  a.luid = row.InterfaceLuid.Value;
  IPAddr ip = AddrOf(row.Address);
  if (ip.Is4() && row.OnLinkPrefixLength <= 32) a.prefix = Prefix(ip, row.OnLinkPrefixLength);
  a.skip_as_source = row.SkipAsSource != FALSE;
  a.dad = static_cast<DadState>(row.DadState);
  return a;
}

void FillAddress(MIB_UNICASTIPADDRESS_ROW& row, std::uint64_t luid, const Prefix& p) {
  row.InterfaceLuid.Value = luid;
  row.Address = SockaddrOf(p.Addr());
  row.OnLinkPrefixLength = static_cast<UINT8>(p.Bits());
  row.DadState = IpDadStatePreferred;
  row.ValidLifetime = 0xffffffff;  // infinite
  row.PreferredLifetime = 0xffffffff;
}

}  // namespace velmo::netcfg::win
