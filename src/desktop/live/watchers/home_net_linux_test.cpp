// The home adapter read from the system in a namespace of the test's own: a
// veth link with a default route through its peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/live/watchers/home_net.h"
#include "testing/netns.h"

namespace velmo::desktop {
namespace {

using velmo::testing::Netns;
using velmo::testing::UniqueName;
using velmo::testing::Veth;

// Namespace a is the player's machine and b its gateway, joined by the veth pair, so the expected
// address, route and counters do not depend on the host's network.
TEST(HomeLinux, GatewayKindAndCountersOfTheSourcesAdapter) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs network namespaces";
  auto a = Netns::Create(UniqueName("hma"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Netns::Create(UniqueName("hmb"));
  ASSERT_TRUE(b) << b.error().Text();
  auto veth = Veth::Create(**a, UniqueName("hmv"), "10.9.0.2/24", **b, UniqueName("hmw"), "10.9.0.1/24");
  ASSERT_TRUE(veth) << veth.error().Text();
  ASSERT_TRUE((*a)->RunOk({"ip", "route", "add", "default", "via", "10.9.0.1"}));

  HomeNet home;
  std::optional<AdapterCounters> before, after, none;
  auto done = (*a)->Do([&] {
    auto sys = NewNetAdapters();
    home = detectHome(*sys, IPAddr::V4(10, 9, 0, 2));
    before = adapterBytes(*sys, home.luid);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0x0a090001);
    char buf[1000] = {};
    for (int i = 0; i < 100; ++i) (void)sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    after = adapterBytes(*sys, home.luid);
    // A nonzero id passes adapterBytes' own check for 0, so this asks the system about an adapter
    // it does not have.
    none = adapterBytes(*sys, 0x7ffffff0);
  });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(home.gw, IPAddr::V4(10, 9, 0, 1));
  EXPECT_EQ(home.link, "ethernet");
  EXPECT_NE(home.luid, 0u);
  EXPECT_TRUE(home.router());
  ASSERT_TRUE(before && after);
  // 100 datagrams of 1000 bytes are 100'000 bytes of payload; headers and other traffic can only
  // add to that, hence a lower bound.
  EXPECT_GE(after->out - before->out, 100u * 1000u);
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace velmo::desktop

#include <thread>

#include "desktop/live/pinger.h"
#include "testing/wait.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

// A raw ICMP socket receives the IP header too, so the script skips it by its length field (0x45
// gives 5 * 4 = 20 bytes). It answers echo requests (type 8) with type 0, keeping identifier,
// sequence and payload, and computes the checksum over a zeroed checksum field. "ready" is printed
// once the socket exists.
constexpr const char* kDelayedEcho = R"(
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print("ready", flush=True)
def csum(b):
    if len(b) % 2: b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    t = (t >> 16) + (t & 0xffff); t += t >> 16
    return ~t & 0xffff
while True:
    pkt, peer = s.recvfrom(2048)
    icmp = pkt[(pkt[0] & 15) * 4:]
    if icmp[0] != 8: continue
    seq = struct.unpack("!H", icmp[6:8])[0]
    time.sleep(0.04 if seq % 10 == 0 else 0.003)
    rep = b"\0\0\0\0" + icmp[4:]
    rep = rep[:2] + struct.pack("!H", csum(rep)) + rep[4:]
    s.sendto(rep, peer)
)";

// The home gateway answers with a programmed delay: the home check finds
// the home network spiky and words the router's warning.
TEST(HomeLinux, DelayedGatewayGivesTheHomeWarning) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs network namespaces";
  auto a = Netns::Create(UniqueName("hja"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Netns::Create(UniqueName("hjb"));
  ASSERT_TRUE(b) << b.error().Text();
  const std::string gwSide = UniqueName("hjw");
  auto veth = Veth::Create(**a, UniqueName("hjv"), "10.9.2.2/24", **b, gwSide, "10.9.2.1/24");
  ASSERT_TRUE(veth) << veth.error().Text();
  ASSERT_TRUE((*a)->RunOk({"ip", "route", "add", "default", "via", "10.9.2.1"}));
  // The gateway's echo replies come from a small responder that delays every
  // tenth one by 40 ms and the others by 3 ms.
  ASSERT_TRUE((*b)->RunOk({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}));
  // With the kernel's own echo replies switched off above, only this script answers, so no
  // immediate reply hides the programmed delay.
  auto responder = (*b)->Start({"python3", "-c", kDelayedEcho});
  ASSERT_TRUE(responder) << responder.error().Text();
  // Pings sent before the socket is open would go unanswered and count as loss, so the test waits
  // for the script's "ready".
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return (*responder)->Output().find("ready") != std::string::npos; }, 60s))
      << (*responder)->Output();

  std::mutex mu;
  HomeState st;
  std::vector<LiveSample> samples;
  ASSERT_TRUE((*a)->Do([&] {
    auto sys = NewNetAdapters();
    st.home = detectHome(*sys, IPAddr::V4(10, 9, 2, 2));
    auto p = newPinger(st.home.gw, IPAddr::V4(10, 9, 2, 2), SystemClock());
    ASSERT_TRUE(p) << p.error().Text();
    // Thirty samples fill kHomeWindow. The slow ones at 10, 20 and 30 are a tenth of them, enough
    // to lift the 95th percentile while the median stays low.
    for (std::uint64_t seq = 1; seq <= 30; ++seq) {
      auto h = (*p)->ping(seq);
      if (h) ++st.answered;
      // The game's ping through the tunnel jumps too.
      samples.push_back({static_cast<std::int64_t>(seq) * 1000, seq % 10 == 0 ? 70.0 : 40.0, std::nullopt, h});
    }
  }));
  ASSERT_EQ(st.home.gw, IPAddr::V4(10, 9, 2, 1));
  std::vector<std::string> events;
  // refreshWiFi and wifiLocked may stay empty, as checkHome tests each before calling it.
  HomeHost h{.mu = &mu,
             .state = &st,
             .refreshWiFi = {},
             .samplesLocked = [&] { return std::span<const LiveSample>(samples); },
             .wifiLocked = {},
             .event = [&](const std::string& kind, const std::string& text,
                          const std::string&) { events.push_back(kind + " " + text); },
             .log = {}};
  // warnedMs is still 0, so the first spiky check warns whatever the time given here.
  checkHome(h, 1'700'000'000'000);
  EXPECT_TRUE(st.now);
  ASSERT_EQ(events.size(), 1u);
  // An ethernet link with a private gateway selects the router's wording. Only the start is
  // compared, because the milliseconds that follow are measured and vary from run to run.
  EXPECT_EQ(events[0].rfind("warn Скачки в домашней сети: роутер отвечает до ", 0), 0u) << events[0];
}

}  // namespace
}  // namespace velmo::desktop
