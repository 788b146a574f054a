/*
 * Runs the echo senders against an echo service in a test network and checks what they measure
 * from the client's side. One test covers UDP, ICMP, a silent port, a source the host lacks and
 * the source lookup; the other puts a competing route in place and compares a ping without a
 * source to one with it. Both skip without the needed privileges, and results are gathered inside
 * the client before the expectations read them.
 */
#include "desktop/live/pinger.h"

#include <gtest/gtest.h>

#include "probe/testnet_linux.h"

namespace velmo::desktop {
namespace {

// Dereferences the parse result unchecked, so the argument must be a well-formed address.
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

TEST(PingerNet, UDPAndICMPEchoAndSource) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  testnet::Net net("lvp");
  ASSERT_TRUE(net.Ok()) << net.Why();
  ASSERT_TRUE(net.AllowPingSockets());
  ASSERT_TRUE(net.StartEcho({"--udp", "10.77.0.2:7000,delay=20ms"})) << net.Why();
  struct Out {
    IPAddr src;
    std::optional<double> udp, udpFrom, icmp, silent;
    bool none = false;
    bool goneAnswered = false;
  };
  Out o = net.InClient([&] {
    Out r;
    r.src = physicalSource(*AddrPort::Parse("10.77.0.2:7000"));
    auto none = newLivePinger(AddrPort(), r.src, SystemClock());
    // The default AddrPort must give success holding a null pointer, which is not the same as an
    // error.
    r.none = none && !*none;
    auto udp = newLivePinger(*AddrPort::Parse("10.77.0.2:7000"), IPAddr(), SystemClock());
    if (udp && *udp) r.udp = (*udp)->ping(1);
    auto from = newLivePinger(*AddrPort::Parse("10.77.0.2:7000"), r.src, SystemClock());
    if (from && *from) r.udpFrom = (*from)->ping(1);
    // Port 0 selects ICMP, so this goes through newPinger with the same source.
    auto icmp = newLivePinger(*AddrPort::Parse("10.77.0.2:0"), r.src, SystemClock());
    if (icmp && *icmp) r.icmp = (*icmp)->ping(1);
    // The echo service was started on 7000, so 7001 leaves the ping without an answer.
    auto silent = newLivePinger(*AddrPort::Parse("10.77.0.2:7001"), r.src, SystemClock());
    if (silent && *silent) r.silent = (*silent)->ping(1);
    // From an address the host no longer has (an adapter gone): no pinger,
    // rather than pings that leave another way.
    const IPAddr gone = A("10.99.0.2");
    // Port 7000 tries the UDP sender and port 0 the ICMP one; an answer from either sets the flag.
    for (const char* t : {"10.77.0.2:7000", "10.77.0.2:0"}) {
      auto p = newLivePinger(*AddrPort::Parse(t), gone, SystemClock());
      if (p && *p) r.goneAnswered = r.goneAnswered || (*p)->ping(1).has_value();
    }
    return r;
  });
  EXPECT_EQ(o.src, A(testnet::kClient4));
  EXPECT_TRUE(o.none);
  ASSERT_TRUE(o.udp);
  // The service holds each answer for 20 ms, so a smaller round trip would mean a wrong
  // measurement.
  EXPECT_GE(*o.udp, 20.0);
  ASSERT_TRUE(o.udpFrom);
  EXPECT_GE(*o.udpFrom, 20.0);
  ASSERT_TRUE(o.icmp);
  EXPECT_GE(*o.icmp, 0.0);
  EXPECT_FALSE(o.silent);
  EXPECT_FALSE(o.goneAnswered);
  // An edge this host has no route to gives no source.
  EXPECT_FALSE(net.InClient([] { return physicalSource(*AddrPort::Parse("[2001:db8::1]:1")); }).IsValid());
}

TEST(PingerNet, TheDirectPingLeavesByItsSourcesInterface) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  testnet::Net net("lvd");
  ASSERT_TRUE(net.Ok()) << net.Why();
  ASSERT_TRUE(net.StartEcho({"--udp", "10.77.0.2:7000"})) << net.Why();
  // A narrower route into another device, as the tunnel's routes are.
  ASSERT_TRUE(net.Client().RunOk({"ip", "tuntap", "add", "lvd0", "mode", "tun"}));
  ASSERT_TRUE(net.Client().RunOk({"ip", "link", "set", "lvd0", "up"}));
  ASSERT_TRUE(net.Client().RunOk({"ip", "route", "add", "10.77.0.2/32", "dev", "lvd0"}));
  auto [routed, direct] = net.InClient([&] {
    std::pair<std::optional<double>, std::optional<double>> r;
    auto t = newLivePinger(*AddrPort::Parse("10.77.0.2:7000"), IPAddr(), SystemClock());
    if (t && *t) r.first = (*t)->ping(1);
    auto d = newLivePinger(*AddrPort::Parse("10.77.0.2:7000"), A(testnet::kClient4), SystemClock());
    if (d && *d) r.second = (*d)->ping(1);
    return r;
  });
  EXPECT_FALSE(routed);  // into the device, where nothing answers
  EXPECT_TRUE(direct);
}

}  // namespace
}  // namespace velmo::desktop
