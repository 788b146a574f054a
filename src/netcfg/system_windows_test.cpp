#include <gtest/gtest.h>

#include <cstring>

#include "netcfg/fake_system.h"
#include "netcfg/netcfg.h"
#include "netcfg/rows_windows.h"

namespace velmo::netcfg {
namespace {

IPAddr A(const char* s) { return *IPAddr::Parse(s); }
Prefix P(const char* s) { return *Prefix::Parse(s); }

TEST(WindowsRows, RoutesTranslateBothWays) {
  MIB_IPFORWARD_ROW2 row{};
  row.InterfaceLuid.Value = 0x0006000001000000ull;
  row.DestinationPrefix.Prefix = win::SockaddrOf(A("10.20.0.0"));
  row.DestinationPrefix.PrefixLength = 16;
  row.NextHop = win::SockaddrOf(A("192.168.1.1"));
  row.Metric = 25;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  Route r = win::RouteOf(row);
  EXPECT_EQ(r.dst, P("10.20.0.0/16"));
  EXPECT_EQ(r.luid, 0x0006000001000000ull);
  EXPECT_EQ(r.next_hop, A("192.168.1.1"));
  EXPECT_EQ(r.metric, 25u);
  EXPECT_EQ(r.protocol, 0);  // ours: a static route

  MIB_IPFORWARD_ROW2 back{};
  win::FillRoute(back, r);
  EXPECT_EQ(back.InterfaceLuid.Value, row.InterfaceLuid.Value);
  EXPECT_EQ(std::memcmp(&back.DestinationPrefix, &row.DestinationPrefix, sizeof row.DestinationPrefix), 0);
  EXPECT_EQ(win::AddrOf(back.NextHop), A("192.168.1.1"));

  // An on-link route has no next hop; written, an unset hop is 0.0.0.0 and
  // host bits of the destination are cleared.
  Route onlink{P("172.16.5.9/12"), 7, IPAddr(), 0};
  win::FillRoute(back, onlink);
  EXPECT_EQ(win::AddrOf(back.DestinationPrefix.Prefix), A("172.16.0.0"));
  EXPECT_EQ(back.NextHop.si_family, AF_INET);
  EXPECT_EQ(win::AddrOf(back.NextHop), A("0.0.0.0"));

  // A row the system made keeps its origin; IPv6 rows are none of ours.
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_LOCAL);
  EXPECT_EQ(win::RouteOf(row).protocol, MIB_IPPROTO_LOCAL);
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NT_AUTOSTATIC);
  EXPECT_EQ(win::RouteOf(row).protocol, 255);
  row.DestinationPrefix.Prefix.si_family = AF_INET6;
  EXPECT_FALSE(win::RouteOf(row).dst.IsValid());
}

TEST(WindowsRows, InterfacesAddressesAndSettings) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = 42;
  row.InterfaceIndex = 9;
  std::wcscpy(row.Alias, L"Ethernet 2");
  std::wcscpy(row.Description, L"Адаптер Wintun");
  row.Type = kIfTypePropVirtual;
  row.OperStatus = IfOperStatusUp;
  MIB_IPINTERFACE_ROW ip{};
  ip.Metric = 35;
  Link l = win::LinkOf(row, &ip);
  EXPECT_EQ(l.luid, 42u);
  EXPECT_EQ(l.index, 9u);
  EXPECT_EQ(l.name, "Ethernet 2");
  EXPECT_EQ(l.description, "Адаптер Wintun");
  EXPECT_TRUE(l.up);
  EXPECT_TRUE(l.ipv4);
  EXPECT_EQ(l.metric, 35u);
  EXPECT_TRUE(looksLikeVPN(l.type, l.name, l.description));
  row.OperStatus = IfOperStatusDormant;
  l = win::LinkOf(row, nullptr);
  EXPECT_FALSE(l.up);
  EXPECT_FALSE(l.ipv4);
  EXPECT_EQ(l.metric, 0u);

  ip.NlMtu = 1500;
  ip.UseAutomaticMetric = TRUE;
  ip.SitePrefixLength = 64;
  win::ApplySettings(ip, Settings{.mtu = 1380, .auto_metric = false, .metric = 0});
  EXPECT_EQ(ip.NlMtu, 1380u);
  EXPECT_FALSE(ip.UseAutomaticMetric);
  EXPECT_EQ(ip.Metric, 0u);
  EXPECT_EQ(ip.SitePrefixLength, 0u);  // refused on IPv4 rows otherwise
  Settings s = win::SettingsOf(ip);
  EXPECT_EQ(s.mtu, 1380u);
  EXPECT_FALSE(s.auto_metric);

  MIB_UNICASTIPADDRESS_ROW a{};
  win::FillAddress(a, 42, P("10.7.0.2/32"));
  EXPECT_EQ(a.ValidLifetime, 0xffffffffu);
  a.SkipAsSource = TRUE;
  a.DadState = IpDadStateTentative;
  Address got = win::AddressOf(a);
  EXPECT_EQ(got.luid, 42u);
  EXPECT_EQ(got.prefix, P("10.7.0.2/32"));
  EXPECT_TRUE(got.skip_as_source);
  EXPECT_EQ(got.dad, DadState::Tentative);
}

// The tunnel's adapter as the IP Helper shows it (a Wintun adapter: a
// virtual interface, no driver kind) is one Configure takes, known by its
// LUID alone; an Ethernet adapter's LUID is refused.
TEST(WindowsRows, TheWintunAdapterIsConfigured) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = 0x0035000001000000ull;
  row.InterfaceIndex = 17;
  std::wcscpy(row.Alias, L"Velmo");
  std::wcscpy(row.Description, L"Velmo Tunnel");
  row.Type = kIfTypePropVirtual;
  row.OperStatus = IfOperStatusUp;
  MIB_IPINTERFACE_ROW ip{};
  MIB_IF_ROW2 eth = row;
  eth.InterfaceLuid.Value = 0x0006000001000000ull;
  std::wcscpy(eth.Alias, L"Ethernet");
  eth.Type = kIfTypeEthernet;

  auto sys = std::make_shared<FakeSystem>();
  for (const MIB_IF_ROW2* r : {&row, &eth}) {
    Link l = win::LinkOf(*r, &ip);
    sys->AddLink(l.luid, l.name, l.metric, l.type, l.description) = l;
  }
  auto iface = Configure(sys, row.InterfaceLuid.Value, P("10.8.0.2/32"), 1420, {P("10.1.0.0/16")});
  ASSERT_TRUE(iface) << iface.error().Text();
  EXPECT_EQ(sys->RoutesOn(row.InterfaceLuid.Value), std::vector<std::string>{"10.1.0.0/16 via 0.0.0.0"});
  auto wrong = Configure(sys, eth.InterfaceLuid.Value, P("10.8.0.2/32"), 1420, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Code(), Errc::Invalid) << wrong.error().Text();
}

// The system's own tables, read through the IP Helper.
TEST(WindowsSystem, ReadsTheSystemsTables) {
  auto sys = NewSystem();
  ASSERT_TRUE(sys) << sys.error().Text();

  auto addrs = (*sys)->Addresses();
  ASSERT_TRUE(addrs) << addrs.error().Text();
  std::uint64_t lo = 0;
  for (const Address& a : *addrs)
    if (a.prefix.Addr() == A("127.0.0.1")) lo = a.luid;
  ASSERT_NE(lo, 0u);

  auto routes = (*sys)->Routes();
  ASSERT_TRUE(routes) << routes.error().Text();
  for (const Route& r : *routes) {
    EXPECT_TRUE(r.dst.Addr().Is4()) << r.dst.ToString();
    EXPECT_NE(r.luid, 0u) << r.dst.ToString();
    EXPECT_TRUE(r.next_hop.Is4()) << r.dst.ToString();
  }
  auto rules = (*sys)->Rules();
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->empty());

  // Wine keeps no IPv4 settings table; it says so, as Unsupported.
  auto links = (*sys)->Links();
  if (!links) {
    EXPECT_EQ(links.error().Code(), Errc::Unsupported) << links.error().Text();
    return;
  }
  const Link* lo_link = nullptr;
  for (const Link& l : *links)
    if (l.luid == lo) lo_link = &l;
  ASSERT_NE(lo_link, nullptr);
  EXPECT_EQ(lo_link->type, kIfTypeLoopback);
  EXPECT_TRUE(lo_link->ipv4);
  EXPECT_TRUE((*sys)->GetSettings(lo));
  auto none = (*sys)->GetSettings(0x00ffffffffffffffull);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), Errc::NotFound);
}

}  // namespace
}  // namespace velmo::netcfg
