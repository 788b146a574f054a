#include <gtest/gtest.h>

#include <algorithm>

#include "netcfg/fake_system.h"
#include "netcfg/netcfg.h"
#include "netcfg/record.h"

namespace velmo::netcfg {
namespace {

constexpr std::uint64_t kTun = 1;

Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }
IPAddr A(std::string_view s) { return IPAddr::Parse(s).value(); }
std::vector<Prefix> Ps(std::initializer_list<std::string_view> list) {
  std::vector<Prefix> out;
  for (auto s : list) out.push_back(P(s));
  return out;
}

// A system with the tunnel adapter (LUID 1) and an Ethernet adapter (LUID 2)
// behind the default route via 192.168.1.1.
std::shared_ptr<FakeSystem> Machine() {
  auto sys = std::make_shared<FakeSystem>();
  sys->AddLink(kTun, "Velmo", 0, kIfTypePropVirtual);  // no driver kind: Windows gives none
  sys->AddLink(2, "Ethernet", 25);
  sys->AddRow("0.0.0.0/0", 2, "192.168.1.1");
  sys->addresses.push_back({2, P("192.168.1.20/24")});
  return sys;
}

std::unique_ptr<Interface> Up(const std::shared_ptr<FakeSystem>& sys, std::initializer_list<std::string_view> routes = {}) {
  auto r = Configure(sys, kTun, P("10.8.0.2/32"), 1420, Ps(routes));
  EXPECT_TRUE(r) << r.error().Text();
  sys->changes.clear();
  return r ? std::move(*r) : nullptr;
}

Bypasser& Bypass(Interface& i) { return dynamic_cast<Bypasser&>(i); }

TEST(LooksLikeVPN, TypesAndNames) {
  struct Case {
    std::uint32_t type;
    const char* alias;
    const char* description;
    bool vpn;
  } cases[] = {
      {kIfTypeEthernet, "Ethernet", "Intel(R) Ethernet Connection", false},
      {kIfTypeEthernet, "Tunnel", "", false},  // "tunnel" is not tun with digits
      {kIfTypeEthernet, "tun3", "", true},
      {kIfTypeEthernet, "TUN", "", true},
      {kIfTypeEthernet, "my-tun12 link", "", true},
      {kIfTypeEthernet, "tuna", "", false},
      {kIfTypeEthernet, "tun3x", "", false},
      {kIfTypeEthernet, "Local Area Connection", "TAP-Windows Adapter V9", true},
      {kIfTypeEthernet, "eth1", "tap-win32 legacy", true},
      {kIfTypeEthernet, "Corp", "ProtonVPN adapter", true},
      {kIfTypeEthernet, "Wi-Fi", "WireGuard Tunnel", true},
      {kIfTypeEthernet, "x", "Wintun Userspace Tunnel", true},
      {kIfTypePPP, "vpn0", "WireGuard", false},  // PPP never looks like a VPN
      {kIfTypePropVirtual, "Ethernet 3", "", true},
      {kIfTypeTunnel, "Teredo", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looksLikeVPN(c.type, c.alias, c.description), c.vpn) << c.alias << " / " << c.description;
}

TEST(DefaultRoute, PicksNotVPNThenMetricThenOrder) {
  struct Row {
    std::uint64_t luid;
    std::uint32_t route_metric;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // default routes, in table order
    std::uint64_t want;     // 0: none
  };
  // Adapters: 2 Ethernet (interface metric 25), 3 a VPN (5), 4 Wi-Fi (25),
  // 5 Ethernet that is down, 6 Ethernet without IPv4, 7 a PPP link (0).
  Case cases[] = {
      {"VPN at a lower metric loses to Ethernet", {{3, 0}, {2, 0}}, 2},
      {"equal metrics: the earlier row", {{4, 0}, {2, 0}}, 4},
      {"equal metrics, other order", {{2, 0}, {4, 0}}, 2},
      {"route metric adds to the interface's", {{2, 10}, {4, 5}}, 4},
      {"strictly lower replaces", {{2, 1}, {4, 0}}, 4},
      {"only VPNs: the lowest metric", {{3, 30}, {3, 1}}, 3},
      {"the tunnel's own default route is no candidate", {{kTun, 0}, {3, 0}}, 3},
      {"down and IPv4-less adapters are skipped", {{5, 0}, {6, 0}, {3, 0}}, 3},
      {"PPP is never VPN-like", {{3, 0}, {7, 90}}, 7},
      {"nothing outside the tunnel", {{kTun, 0}, {5, 0}}, 0},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.AddLink(kTun, "Velmo", 0, kIfTypePropVirtual);
    sys.AddLink(2, "Ethernet", 25);
    sys.AddLink(3, "Corp VPN", 5);
    sys.AddLink(4, "Wi-Fi", 25);
    sys.AddLink(5, "Ethernet 2", 0).up = false;
    sys.AddLink(6, "Ethernet 3", 0).ipv4 = false;
    sys.AddLink(7, "Dial-up wireguard", 0, kIfTypePPP);
    for (std::uint64_t l = 1; l <= 7; ++l) sys.addresses.push_back({l, P("10.0.0.1/8")});
    sys.AddRow("10.0.0.0/8", 2);  // not a default route
    for (const Row& r : c.rows) sys.AddRow("0.0.0.0/0", r.luid, "10.0.0.254", r.route_metric);
    auto got = defaultRoute(sys, kTun);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "no default route outside the tunnel: is the computer online?");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->LUID, c.want) << c.name;
  }
}

TEST(DefaultRoute, SourceAddressAndNextHop) {
  struct Case {
    const char* name;
    std::vector<Address> addrs;
    const char* want;  // nullptr: no address
  };
  Case cases[] = {
      {"the first usable address", {{2, P("192.168.1.20/24")}, {3, P("10.0.0.5/8")}}, "192.168.1.20"},
      {"link-local, skip-as-source and IPv6 are passed over",
       {{2, P("169.254.3.4/16")}, {2, P("192.168.1.21/24"), true}, {2, P("fe80::1/64")}, {2, P("192.168.1.22/24")}},
       "192.168.1.22"},
      {"a later preferred address replaces the first",
       {{2, P("192.168.1.20/24"), false, DadState::Tentative}, {2, P("192.168.1.30/24")}},
       "192.168.1.30"},
      {"a later address that is not preferred does not",
       {{2, P("192.168.1.20/24")}, {2, P("192.168.1.30/24"), false, DadState::Deprecated}},
       "192.168.1.20"},
      {"only a link-local address", {{2, P("169.254.3.4/16")}, {3, P("10.0.0.5/8")}}, nullptr},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.AddLink(2, "Ethernet");
    sys.AddLink(3, "Other");
    sys.AddRow("0.0.0.0/0", 2);  // no next hop
    sys.addresses = c.addrs;
    auto got = defaultRoute(sys, kTun);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "the physical adapter has no IPv4 address");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, (Physical{2, 2, A("0.0.0.0"), A(c.want), "Ethernet"})) << c.name;
  }
}

TEST(Covered, UnionOfPrefixes) {
  struct Case {
    std::vector<Prefix> in;
    std::uint64_t want;
  } cases[] = {
      {{}, 0},
      {Ps({"0.0.0.0/0"}), 1ull << 32},
      {Ps({"10.0.0.0/8", "10.1.0.0/16"}), 1ull << 24},            // nested
      {Ps({"10.1.2.3/24"}), 256},                                  // host bits cleared
      {Ps({"0.0.0.0/1", "128.0.0.0/1"}), 1ull << 32},              // adjacent
      {Ps({"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2"}), 3ull << 30},
      {Ps({"1.2.3.4/32", "1.2.3.4/32", "255.255.255.255/32"}), 2},
      {Ps({"10.0.0.0/9", "10.0.0.0/8", "11.0.0.0/8"}), 2ull << 24},  // overlap out of order
      {Ps({"::/0", "2001:db8::/32"}), 0},                           // IPv6 is not counted
  };
  for (const auto& c : cases) EXPECT_EQ(covered(c.in), c.want) << (c.in.empty() ? "" : c.in[0].ToString());
}

TEST(CapturedBy, OtherAdaptersAheadOfTheHalfDefaultRoutes) {
  struct Row {
    std::uint64_t luid;
    const char* dst;
    std::uint32_t metric;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::uint32_t want;  // captor's index, 0 for none
  };
  // The tunnel (1, interface metric 100) holds both half-default routes in
  // every case; 3 and 4 are other VPNs with interface metric 0, 5 is down.
  const std::vector<Row> tunnel = {{kTun, "0.0.0.0/1", 0}, {kTun, "128.0.0.0/1", 0}};
  Case cases[] = {
      {"both halves at a lower metric", {{3, "0.0.0.0/1", 50}, {3, "128.0.0.0/1", 50}}, 3},
      {"both halves at an equal metric", {{3, "0.0.0.0/1", 100}, {3, "128.0.0.0/1", 100}}, 0},
      {"one half lower, one equal: exactly half", {{3, "0.0.0.0/1", 99}, {3, "128.0.0.0/1", 100}}, 0},
      {"three quarters in /2s at any metric",
       {{3, "0.0.0.0/2", 9000}, {3, "64.0.0.0/2", 9000}, {3, "128.0.0.0/2", 9000}},
       3},
      {"a default route never counts", {{3, "0.0.0.0/0", 0}}, 0},
      {"exactly half the space in /2s", {{3, "0.0.0.0/2", 0}, {3, "128.0.0.0/2", 0}}, 0},
      {"split across adapters: the larger share",
       {{3, "0.0.0.0/2", 0}, {4, "64.0.0.0/2", 0}, {4, "128.0.0.0/2", 0}},
       4},
      {"equal shares: the smaller LUID",
       {{4, "0.0.0.0/2", 0}, {3, "64.0.0.0/2", 0}, {4, "128.0.0.0/3", 0}, {3, "160.0.0.0/3", 0}},
       3},
      {"a down adapter's routes do not count", {{5, "0.0.0.0/1", 0}, {5, "128.0.0.0/1", 0}}, 0},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.AddLink(kTun, "Velmo", 100);
    sys.AddLink(2, "Ethernet", 25);
    sys.AddLink(3, "Corp VPN");
    sys.AddLink(4, "Other VPN");
    sys.AddLink(5, "Old VPN").up = false;
    sys.AddRow("0.0.0.0/0", 2, "10.1.1.1");
    sys.AddRow("10.1.1.0/24", 2);  // inside the halves counted below
    for (const Row& r : tunnel) sys.AddRow(r.dst, r.luid, "", r.metric);
    for (const Row& r : c.rows) sys.AddRow(r.dst, r.luid, "", r.metric);
    auto got = capturedBy(sys, kTun);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Index, c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(got->Name, c.want == 3 ? "Corp VPN" : "Other VPN") << c.name;
    }
  }

  // Without the tunnel's half-default routes the halves count at any metric.
  FakeSystem sys;
  sys.AddLink(kTun, "Velmo");
  sys.AddLink(3, "Corp VPN");
  sys.AddRow("0.0.0.0/1", 3, "", 9999);
  sys.AddRow("128.0.0.0/1", 3, "", 9999);
  EXPECT_EQ(capturedBy(sys, kTun).value(), (Captor{3, "Corp VPN"}));
  sys.fail["Routes"] = Error(Errc::IO, "table gone");
  EXPECT_EQ(capturedBy(sys, kTun).error().Text(), "table gone");
}

// Policy rules: a table looked up before the main table takes what it holds
// ahead of the tunnel's half-default routes, even a default route; one looked
// up after, or only for some packets, does not.
TEST(Capture, TablesOfPolicyRules) {
  const Rule local{0, kLocalTable}, main{32766, kMainTable}, fallback{32767, 253};
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::uint32_t want;
  } cases[] = {
      {"no rules: the main table alone", {}, 0},
      {"a general rule ahead of main", {local, {100, 100}, main, fallback}, 3},
      {"in priority order, whatever the system's order", {main, local, {100, 100}}, 3},
      {"behind main", {local, main, {40000, 100}}, 0},
      {"only for marked or sourced packets", {local, {100, 100, false}, main}, 0},
      // wg-quick's pair: main without its default routes first, so the
      // half-default routes (/1) are still reached before the VPN's table.
      {"main first without default routes", {local, {32764, kMainTable, true, 0}, {32765, 100}, main}, 0},
      {"main first without its /1 routes", {local, {32764, kMainTable, true, 1}, {32765, 100}, main}, 3},
      {"the table's default route passed over", {local, {100, 100, true, 0}, main}, 0},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.AddLink(kTun, "Velmo", 100);
    sys.AddLink(2, "Ethernet", 25);
    sys.AddLink(3, "Corp VPN");
    sys.AddRow("0.0.0.0/0", 2, "10.1.1.1");
    sys.AddRow("0.0.0.0/1", kTun);
    sys.AddRow("128.0.0.0/1", kTun);
    sys.tables[100] = {Route{P("0.0.0.0/0"), 3}};
    sys.tables[253] = {Route{P("0.0.0.0/1"), 2}, Route{P("128.0.0.0/1"), 2}};
    sys.rules = c.rules;
    auto got = capturedBy(sys, kTun);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Index, c.want) << c.name;
  }
  FakeSystem sys;
  sys.AddLink(kTun, "Velmo");
  sys.rules = {{100, 100}};
  sys.fail["TableRoutes"] = Error(Errc::IO, "dump failed");
  EXPECT_EQ(capturedBy(sys, kTun).error().Text(), "route table 100: dump failed");
}

TEST(Configure, AppliesAddressSettingsAndRoutes) {
  auto sys = Machine();
  sys->settings[kTun] = Settings{1500, true, 35};
  auto iface = Configure(sys, kTun, P("10.8.0.2/32"), 1420, Ps({"10.1.0.0/16", "10.2.0.0/16"}));
  ASSERT_TRUE(iface) << iface.error().Text();
  ASSERT_EQ(sys->addresses.size(), 2u);
  EXPECT_EQ(sys->addresses[1].prefix, P("10.8.0.2/32"));
  EXPECT_EQ(sys->settings[kTun].mtu, 1420u);
  EXPECT_FALSE(sys->settings[kTun].auto_metric);
  EXPECT_EQ(sys->settings[kTun].metric, 0u);
  EXPECT_EQ(sys->RoutesOn(kTun), (std::vector<std::string>{"10.1.0.0/16 via 0.0.0.0", "10.2.0.0/16 via 0.0.0.0"}));
  auto* i = iface->get();
  EXPECT_NE(dynamic_cast<Metricer*>(i), nullptr);
  EXPECT_NE(dynamic_cast<Bypasser*>(i), nullptr);
  EXPECT_NE(dynamic_cast<Capturer*>(i), nullptr);
}

TEST(Configure, Failures) {
  struct Case {
    const char* name;
    std::string fail;  // injected operation
    std::uint64_t luid;
    const char* want;
  } cases[] = {
      {"not the TUN adapter", "", 2, "netcfg: not the tunnel's adapter"},
      {"no such adapter", "", 9, "netcfg: not the tunnel's adapter"},
      {"address", "SetAddresses", kTun, "address: denied"},
      {"reading settings", "GetSettings", kTun, "denied"},
      {"writing settings", "SetSettings", kTun, "interface settings: denied"},
      {"a route", "AddRoute 10.2.0.0/16", kTun, "route 10.2.0.0/16: denied"},
  };
  for (const auto& c : cases) {
    auto sys = Machine();
    if (!c.fail.empty()) sys->fail[c.fail] = Error(Errc::Permission, "denied");
    auto r = Configure(sys, c.luid, P("10.8.0.2/32"), 1420, Ps({"10.1.0.0/16", "10.2.0.0/16"}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST(SetRoutes, ConvergesOnTheList) {
  auto sys = Machine();
  auto iface = Up(sys, {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});

  ASSERT_TRUE(iface->SetRoutes(Ps({"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"})));
  EXPECT_TRUE(sys->changes.empty());  // the same list changes nothing

  ASSERT_TRUE(iface->SetRoutes(Ps({"10.4.0.0/16", "10.2.0.0/16", "10.5.0.0/16"})));
  EXPECT_EQ(sys->changes, (std::vector<std::string>{
                              "del 10.1.0.0/16 on 1 via 0.0.0.0", "del 10.3.0.0/16 on 1 via 0.0.0.0",
                              "add 10.4.0.0/16 on 1 via 0.0.0.0", "add 10.5.0.0/16 on 1 via 0.0.0.0"}));

  // Deleted by someone else meanwhile, and already there: both fine.
  ASSERT_TRUE(sys->DeleteRoute({P("10.4.0.0/16"), kTun, {}, 0}));
  ASSERT_TRUE(sys->AddRoute({P("10.6.0.0/16"), kTun, {}, 0}));
  ASSERT_TRUE(iface->SetRoutes(Ps({"10.2.0.0/16", "10.5.0.0/16", "10.6.0.0/16"})));

  // A failure keeps the old list; the repeated call converges.
  sys->fail["AddRoute 10.8.0.0/16"] = Error(Errc::IO, "no room");
  auto r = iface->SetRoutes(Ps({"10.7.0.0/16", "10.8.0.0/16"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "route 10.8.0.0/16: no room");
  sys->fail.clear();
  ASSERT_TRUE(iface->SetRoutes(Ps({"10.7.0.0/16", "10.8.0.0/16"})));
  EXPECT_EQ(sys->RoutesOn(kTun), (std::vector<std::string>{"10.7.0.0/16 via 0.0.0.0", "10.8.0.0/16 via 0.0.0.0"}));

  sys->fail["DeleteRoute"] = Error(Errc::IO, "busy");
  EXPECT_EQ(iface->SetRoutes({}).error().Text(), "delete route 10.7.0.0/16: busy");
  sys->fail.clear();
  ASSERT_TRUE(iface->SetRoutes({}));
  EXPECT_TRUE(sys->RoutesOn(kTun).empty());
}

// Routes from a caller that did not tidy its list: host bits are cleared
// (the system refuses them), prefixes that are not IPv4 are left out and
// counted in one line of the log, and the rest of the list is applied.
TEST(SetRoutes, ClearsHostBitsAndLeavesOtherFamiliesOut) {
  auto sys = Machine();
  auto sink = std::make_shared<MemorySink>();
  auto made = Configure(sys, kTun, P("10.8.0.2/32"), 1420, {}, nullptr, Logger(sink, Level::Debug));
  ASSERT_TRUE(made) << made.error().Text();
  Interface& iface = **made;
  ASSERT_TRUE(iface.SetRoutes(Ps({"10.9.9.7/24", "::/0", "10.9.9.0/24", "::ffff:10.1.0.0/112", "10.2.0.0/16"})));
  EXPECT_EQ(sys->RoutesOn(kTun), (std::vector<std::string>{"10.9.9.0/24 via 0.0.0.0", "10.2.0.0/16 via 0.0.0.0"}));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"netcfg: routes that are not IPv4 left out\" count=2"), std::string::npos) << lines[0];
  // What was applied is remembered as applied.
  ASSERT_TRUE(iface.SetRoutes(Ps({"10.2.0.0/16"})));
  EXPECT_EQ(sys->RoutesOn(kTun), std::vector<std::string>{"10.2.0.0/16 via 0.0.0.0"});
  EXPECT_EQ(sink->Lines().size(), 1u) << "nothing left out, nothing logged";

  ASSERT_TRUE(Bypass(iface).SetBypass({A("2001:db8::1"), A("::ffff:10.9.0.1"), A("0.0.0.0"), A("fe80::1")}));
  EXPECT_EQ(sys->RoutesOn(2), (std::vector<std::string>{"0.0.0.0/0 via 192.168.1.1", "10.9.0.1/32 via 192.168.1.1"}));
  lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("msg=\"netcfg: bypass addresses that are not IPv4 left out\" count=2"), std::string::npos)
      << lines[1];
  // The same list again (the caller repeats it) is not told again; another
  // address left out is, and a list without any resets what was told.
  struct Step {
    std::vector<IPAddr> list;
    std::size_t lines;
  };
  const Step steps[] = {
      {{A("fe80::1"), A("10.9.0.1"), A("2001:db8::1")}, 2},
      {{A("2001:db8::1"), A("fe80::1"), A("10.9.0.2")}, 2},
      {{A("2001:db8::1"), A("2001:db8::2"), A("fe80::1")}, 3},
      {{A("10.9.0.1")}, 3},
      {{A("2001:db8::1"), A("2001:db8::2"), A("fe80::1")}, 4},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(Bypass(iface).SetBypass(steps[i].list)) << i;
    EXPECT_EQ(sink->Lines().size(), steps[i].lines) << i;
  }
}

// The difference of two route lists, wherever the change lies and whatever
// repeats: each prefix of the new list ends up routed once, every other one
// of the old list goes, and nothing else is touched.
TEST(SetRoutes, ChangesOnlyTheDifference) {
  struct Case {
    const char* name;
    std::vector<std::string_view> from, to;
    std::vector<std::string> changes;
  } cases[] = {
      {"one added inside", {"1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8", "4.0.0.0/8"},
       {"1.0.0.0/8", "2.0.0.0/8", "9.0.0.0/8", "3.0.0.0/8", "4.0.0.0/8"}, {"add 9.0.0.0/8"}},
      {"first one gone", {"1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8"}, {"2.0.0.0/8", "3.0.0.0/8"}, {"del 1.0.0.0/8"}},
      {"last one replaced", {"1.0.0.0/8", "2.0.0.0/8"}, {"1.0.0.0/8", "5.0.0.0/8"}, {"del 2.0.0.0/8", "add 5.0.0.0/8"}},
      {"another order", {"1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8"}, {"3.0.0.0/8", "2.0.0.0/8", "1.0.0.0/8"}, {}},
      {"a repeat dropped", {"1.0.0.0/8", "1.0.0.0/8"}, {"1.0.0.0/8"}, {}},
      {"a new one repeated", {"1.0.0.0/8"}, {"1.0.0.0/8", "2.0.0.0/8", "2.0.0.0/8"}, {"add 2.0.0.0/8"}},
      {"a changed entry the unchanged start holds", {"1.0.0.0/8", "5.0.0.0/8", "2.0.0.0/8"},
       {"1.0.0.0/8", "7.0.0.0/8", "1.0.0.0/8"}, {"del 5.0.0.0/8", "del 2.0.0.0/8", "add 7.0.0.0/8"}},
      {"a removed entry the unchanged end holds", {"2.0.0.0/8", "1.0.0.0/8", "3.0.0.0/8", "1.0.0.0/8"},
       {"4.0.0.0/8", "1.0.0.0/8"}, {"del 2.0.0.0/8", "del 3.0.0.0/8", "add 4.0.0.0/8"}},
  };
  for (const auto& c : cases) {
    auto sys = Machine();
    std::vector<Prefix> from, to;
    for (auto t : c.from) from.push_back(P(t));
    for (auto t : c.to) to.push_back(P(t));
    auto iface = Configure(sys, kTun, P("10.8.0.2/32"), 1420, from);
    ASSERT_TRUE(iface) << c.name;
    sys->changes.clear();
    ASSERT_TRUE((*iface)->SetRoutes(to)) << c.name;
    std::vector<std::string> want;
    for (const auto& w : c.changes) want.push_back(w + " on 1 via 0.0.0.0");
    EXPECT_EQ(sys->changes, want) << c.name;
    std::vector<std::string> routed = sys->RoutesOn(kTun), expected;
    for (const Prefix& p : to)
      if (std::find(expected.begin(), expected.end(), p.ToString() + " via 0.0.0.0") == expected.end())
        expected.push_back(p.ToString() + " via 0.0.0.0");
    std::sort(routed.begin(), routed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(routed, expected) << c.name;
  }
}

TEST(SetMetric, TurnsAutomaticMetricOff) {
  auto sys = Machine();
  auto iface = Up(sys);
  ASSERT_TRUE(dynamic_cast<Metricer&>(*iface).SetMetric(9999));
  EXPECT_EQ(sys->settings[kTun].metric, 9999u);
  EXPECT_FALSE(sys->settings[kTun].auto_metric);
  EXPECT_EQ(sys->settings[kTun].mtu, 1420u);
  sys->fail["SetSettings"] = Error(Errc::IO, "refused");
  EXPECT_EQ(dynamic_cast<Metricer&>(*iface).SetMetric(1).error().Text(), "refused");
}

TEST(SetBypass, HostRoutesThroughThePhysicalGateway) {
  auto sys = Machine();
  auto iface = Up(sys);
  auto phys = Bypass(*iface).SetBypass(
      {A("10.9.0.2"), A("::ffff:10.9.0.1"), A("2001:db8::1"), A("0.0.0.0"), A("10.9.0.2"), IPAddr()});
  ASSERT_TRUE(phys) << phys.error().Text();
  EXPECT_EQ(*phys, (Physical{2, 2, A("192.168.1.1"), A("192.168.1.20"), "Ethernet"}));
  EXPECT_EQ(sys->changes, (std::vector<std::string>{"add 10.9.0.1/32 on 2 via 192.168.1.1",
                                                     "add 10.9.0.2/32 on 2 via 192.168.1.1"}));

  // The default gateway changes: every bypass route moves in one call.
  sys->routes[0].next_hop = A("192.168.1.254");
  sys->changes.clear();
  ASSERT_TRUE(Bypass(*iface).SetBypass({A("10.9.0.1"), A("10.9.0.2"), A("10.9.0.3")}));
  EXPECT_EQ(sys->RoutesOn(2), (std::vector<std::string>{"0.0.0.0/0 via 192.168.1.254", "10.9.0.1/32 via 192.168.1.254",
                                                         "10.9.0.2/32 via 192.168.1.254",
                                                         "10.9.0.3/32 via 192.168.1.254"}));

  // Only an IPv6 address and 0.0.0.0: every bypass route goes.
  ASSERT_TRUE(Bypass(*iface).SetBypass({A("2001:db8::1"), A("0.0.0.0")}));
  EXPECT_EQ(sys->RoutesOn(2), (std::vector<std::string>{"0.0.0.0/0 via 192.168.1.254"}));
}

TEST(SetBypass, OtherAdaptersRoutesToKeptHostsComeBack) {
  auto sys = Machine();
  sys->AddLink(3, "Corp VPN", 5);
  sys->AddRow("10.9.0.1/32", 3, "", 7);
  sys->AddRow("10.9.0.1/32", kTun);
  sys->AddRow("10.9.0.2/32", 3);
  auto iface = Up(sys);

  ASSERT_TRUE(Bypass(*iface).SetBypass({A("10.9.0.1"), A("10.9.0.2")}));
  EXPECT_TRUE(sys->RoutesOn(3).empty());
  EXPECT_EQ(sys->RoutesOn(kTun), (std::vector<std::string>{"10.9.0.1/32 via 0.0.0.0"}));  // the tunnel's is kept

  // A host that is no longer kept gets the other adapter's route back.
  ASSERT_TRUE(Bypass(*iface).SetBypass({A("10.9.0.2")}));
  EXPECT_EQ(sys->RoutesOn(3), (std::vector<std::string>{"10.9.0.1/32 via 0.0.0.0"}));
  EXPECT_EQ(sys->routes.back().metric, 7u);

  ASSERT_TRUE(iface->Close());
  EXPECT_EQ(sys->RoutesOn(2), (std::vector<std::string>{"0.0.0.0/0 via 192.168.1.1"}));
  EXPECT_EQ(sys->RoutesOn(3), (std::vector<std::string>{"10.9.0.1/32 via 0.0.0.0", "10.9.0.2/32 via 0.0.0.0"}));
}

class MemRecord final : public RouteRecord {
 public:
  std::optional<std::string> text;
  std::optional<Error> refuse;  // every save fails with it
  Result<std::optional<std::string>> Load() override { return text; }
  Result<void> Save(std::string_view t) override {
    if (refuse) return Fail(*refuse);
    text = std::string(t);
    return Ok();
  }
  Result<void> Clear() override {
    text.reset();
    return Ok();
  }
};

// A configuration that ends without Close (the program killed) leaves a
// record; the next start puts the other adapter's routes back and takes the
// bypass routes away, but only within the boot that wrote it. Close leaves
// no record.
TEST(SetBypass, ARecordPutsTheRoutesBackAfterACrash) {
  struct Case {
    const char* name;
    bool close;
    bool sameBoot;
  } cases[] = {{"crash", false, true}, {"crash, then a reboot", false, false}, {"closed", true, true}};
  for (const auto& c : cases) {
    auto sys = Machine();
    sys->AddLink(3, "Corp VPN", 5);
    sys->AddRow("10.9.0.1/32", 3, "", 7);
    auto record = std::make_shared<MemRecord>();
    auto iface = Configure(sys, kTun, P("10.8.0.2/32"), 1420, {}, record);
    ASSERT_TRUE(iface) << iface.error().Text();
    ASSERT_TRUE(Bypass(**iface).SetBypass({A("10.9.0.1"), A("10.9.0.5")}));
    EXPECT_TRUE(sys->RoutesOn(3).empty()) << c.name;
    if (c.close) {
      ASSERT_TRUE((*iface)->Close());
    }
    iface->reset();  // without Close: nothing is put back

    EXPECT_EQ(record->text.has_value(), !c.close) << c.name;
    auto put = RestoreRecorded(*sys, *record, c.sameBoot ? BootStamp() : "another boot");
    ASSERT_TRUE(put) << put.error().Text();
    EXPECT_FALSE(record->text) << c.name;
    const bool back = c.close || c.sameBoot;
    EXPECT_EQ(sys->RoutesOn(3), back ? std::vector<std::string>{"10.9.0.1/32 via 0.0.0.0"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(sys->RoutesOn(2).size(), back ? 1u : 3u) << c.name;  // the default route, and the bypass ones if not
    if (back && !c.close) {
      EXPECT_EQ(sys->routes.back().metric, 7u) << c.name;
    }
  }
}

// A record that cannot be saved stops nothing, and is said in the log.
TEST(SetBypass, ARecordThatCannotBeSavedIsLogged) {
  auto sys = Machine();
  auto sink = std::make_shared<MemorySink>();
  auto record = std::make_shared<MemRecord>();
  record->refuse = Error(Errc::Permission, "routes.json: others than the administrators may write it");
  auto iface = Configure(sys, kTun, P("10.8.0.2/32"), 1420, {}, record, Logger(sink, Level::Debug));
  ASSERT_TRUE(iface) << iface.error().Text();
  ASSERT_TRUE(Bypass(**iface).SetBypass({A("10.9.0.1")}));
  EXPECT_EQ(sys->RoutesOn(2).size(), 2u);
  auto lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("level=WARN msg=\"netcfg: route record not saved\" error=\"routes.json: others than"),
            std::string::npos)
      << lines[0];
}

// A record is acted on only when it is what a bypass writes, of this boot:
// one that would take the default route away, touch an interface that is
// not here, or list more than a bypass makes is cleared without a change.
TEST(SetBypass, ARecordNotOfTheBypassChangesNothing) {
  const Route back{P("10.9.0.2/32"), 3, IPAddr(), 7};  // another adapter's route, to put back
  struct Case {
    const char* name;
    std::vector<Route> added, removed;
    std::string boot = BootStamp();
    bool acted = false;
  } cases[] = {
      {"the bypass's own", {{P("10.9.0.5/32"), 2, A("192.168.1.1"), 0}}, {back}, BootStamp(), true},
      {"the default route", {{P("0.0.0.0/0"), 2, A("192.168.1.1"), 0}}, {back}},
      {"a network put back", {}, {back, {P("10.0.0.0/8"), 3, IPAddr(), 7}}},
      {"another adapter's route as ours", {{P("10.9.0.1/32"), 3, IPAddr(), 7}}, {back}},
      {"an IPv6 host", {{P("2001:db8::1/128"), 2, IPAddr(), 0}}, {back}},
      {"an interface not here", {}, {back, {P("10.9.0.3/32"), 99, IPAddr(), 0}}},
      {"too many", {}, std::vector<Route>(kMaxRecordedRoutes + 1, back)},
      {"another boot", {}, {back}, "another boot"},
  };
  for (const auto& c : cases) {
    auto sys = Machine();
    sys->AddLink(3, "Corp VPN", 5);
    sys->AddRow("10.9.0.1/32", 3, "", 7);
    MemRecord record;
    record.text = EncodeRecordedRoutes({c.boot, c.added, c.removed});
    const auto before = sys->changes.size();
    auto put = RestoreRecorded(*sys, record);
    ASSERT_TRUE(put) << put.error().Text();
    EXPECT_FALSE(record.text) << c.name;
    EXPECT_EQ(sys->changes.size() > before, c.acted) << c.name;
    EXPECT_EQ(sys->RoutesOn(3).size(), c.acted ? 2u : 1u) << c.name;
  }
}

// Stamps of the system's start in ticks stay one boot across corrections
// of the wall clock, not once the ticks go back or the start is far.
TEST(SetBypass, SameBoot) {
  struct Case {
    const char* recorded;
    const char* now;
    bool same;
  } cases[] = {
      {"b1/7", "b1/7", true},
      {"b1/7", "b1/8", false},  // another namespace
      {"", "", false},
      {"ticks:60000:1000", "ticks:90000:1000", true},
      {"ticks:60000:1000", "ticks:90000:990", true},   // the clock set back ten minutes
      {"ticks:60000:1000", "ticks:90000:1010", true},
      {"ticks:60000:1000", "ticks:30000:1000", false},  // restarted
      {"ticks:60000:1000", "ticks:90000:3000", false},  // a later boot that has run longer
      {"ticks:60000:1000", "ticks:x:1000", false},
      {"ticks:60000", "ticks:60000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameBoot(c.recorded, c.now), c.same) << c.recorded << " " << c.now;
}

TEST(SetBypass, Failures) {
  auto sys = Machine();
  auto iface = Up(sys);
  ASSERT_TRUE(Bypass(*iface).SetBypass({A("10.9.0.1")}));

  // A failed addition returns the adapter found and keeps the old state, so
  // the next call deletes 10.9.0.1 and adds 10.9.0.2 again.
  sys->fail["AddRoute 10.9.0.2/32"] = Error(Errc::IO, "no room");
  Physical found;
  auto r = Bypass(*iface).SetBypass({A("10.9.0.2")}, &found);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bypass 10.9.0.2/32: no room");
  EXPECT_EQ(found.Index, 2u);
  sys->fail.clear();
  ASSERT_TRUE(sys->AddRoute({P("10.9.0.1/32"), 2, A("192.168.1.1"), 0}));  // put back by someone
  ASSERT_TRUE(Bypass(*iface).SetBypass({A("10.9.0.2")}));
  EXPECT_EQ(sys->RoutesOn(2), (std::vector<std::string>{"0.0.0.0/0 via 192.168.1.1", "10.9.0.2/32 via 192.168.1.1"}));

  sys->fail["DeleteRoute 10.9.0.2/32"] = Error(Errc::IO, "busy");
  EXPECT_EQ(Bypass(*iface).SetBypass({}).error().Text(), "delete bypass 10.9.0.2/32: busy");
  sys->fail.clear();

  sys->routes.erase(sys->routes.begin());  // the default route
  found = {};
  r = Bypass(*iface).SetBypass({A("10.9.0.2")}, &found);
  EXPECT_EQ(r.error().Text(), "no default route outside the tunnel: is the computer online?");
  EXPECT_EQ(found, Physical{});
}

TEST(Close, RemovesEverythingAdded) {
  auto sys = Machine();
  auto iface = Up(sys, {"10.1.0.0/16"});
  ASSERT_TRUE(Bypass(*iface).SetBypass({A("10.9.0.1")}));
  sys->fail["DeleteRoute 10.1.0.0/16"] = Error(Errc::IO, "busy");
  EXPECT_EQ(iface->Close().error().Text(), "delete route 10.1.0.0/16: busy");
  EXPECT_EQ(sys->RoutesOn(2), (std::vector<std::string>{"0.0.0.0/0 via 192.168.1.1"}));  // bypass gone anyway
  sys->fail.clear();
  ASSERT_TRUE(iface->Close());
  EXPECT_TRUE(sys->RoutesOn(kTun).empty());
}

}  // namespace
}  // namespace velmo::netcfg
