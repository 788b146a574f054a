// The line watch over the system's own counters: a bulk download into a
// namespace of the test's own beside an idle tunnel, with the game's pings
// jittering, names the downloading program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/live/watchers/home_net.h"
#include "desktop/live/watchers/line_watch.h"
#include "testing/netns.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using velmo::testing::Netns;
using velmo::testing::UniqueName;
using velmo::testing::Veth;

// Sends n bytes of UDP from the calling thread's namespace to addr:9.
void Blast(std::uint32_t addr, std::size_t n) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(addr);
  // At 1200 bytes a datagram fits an Ethernet frame without being fragmented. Sending stops at the
  // first whole datagram that reaches n, so 2'500'000 becomes 2084 datagrams.
  char buf[1200] = {};
  for (std::size_t sent = 0; sent < n; sent += sizeof buf)
    (void)sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

TEST(LineLinux, BulkDownloadBesideTheTunnelWarns) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs network namespaces";
  auto a = Netns::Create(UniqueName("lna"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Netns::Create(UniqueName("lnb"));
  ASSERT_TRUE(b) << b.error().Text();
  auto veth = Veth::Create(**a, UniqueName("lnv"), "10.9.1.2/24", **b, UniqueName("lnw"), "10.9.1.1/24");
  ASSERT_TRUE(veth) << veth.error().Text();
  ASSERT_TRUE((*a)->RunOk({"ip", "route", "add", "default", "via", "10.9.1.1"}));
  std::unique_ptr<NetAdapters> sys;
  HomeNet home;
  int sink = -1;  // takes the download, so the receiver answers nothing
  // The socket belongs to the namespace it is created in, so it keeps receiving there after Do
  // returns. sys is also made here, and the ticks read it later from outside.
  ASSERT_TRUE((*a)->Do([&] {
    sys = NewNetAdapters();
    home = detectHome(*sys, IPAddr::V4(10, 9, 1, 2));
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9);
    at.sin_addr.s_addr = htonl(0x0a090102);
    // With no socket on the port, the kernel would send ICMP errors back, and those would count as
    // upload. The datagrams are never read; the interface has counted them by the time a full
    // socket buffer drops them.
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }));
  // Closes the socket on every way out of the test, including a failed ASSERT.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closeSink{sink};
  ASSERT_NE(home.luid, 0u);

  // Rates are worked out from this clock, so they do not depend on how long the sending really
  // takes.
  FakeClock clock;
  std::mutex mu;
  LineState st;
  std::vector<LiveSample> jittery;
  // Four samples of 90 among sixteen of 40 fill the 20-sample window: the median is 40 and P95 is
  // 90.
  for (int i = 0; i < 20; ++i) jittery.push_back({0, i % 5 == 0 ? 90.0 : 40.0, {}, {}});
  std::vector<std::string> events;
  LineWatch w(LineHost{
      .mu = &mu,
      .state = &st,
      .clock = &clock,
      .log = {},
      .luidLocked = [&] { return home.luid; },
      .homeNowLocked = [] { return false; },
      .samplesLocked = [&] { return std::span<const LiveSample>(jittery); },
      .wifiLocked = [] { return std::optional<WiFiLink>(); },
      .slowedLocked = [] { return false; },
      .procsLocked = [] { return std::vector<std::string>{"cs2"}; },
      .adapterBytes = [&](std::uint64_t luid) { return adapterBytes(*sys, luid); },
      .tunnelStats = [] { return Result<transport::Stats>(transport::Stats{}); },
      .talkers = [](const ContextPtr&, Duration, const std::vector<std::string>&)
          -> Result<std::pair<std::vector<learn::Talker>, Error>> {
        // The talkers are canned, so only the byte counters come from the system.
        return std::pair{std::vector<learn::Talker>{{"wget", "wget", 3'000'000, 10'000}}, Error()};
      },
      .event = [&](const std::string& kind, const std::string& text, const std::string&) {
        events.push_back(kind + " " + text);
      },
  });
  ASSERT_TRUE(w.begin());
  // The first busy tick only starts the run; the second one warns.
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE((*b)->Do([] { Blast(0x0a090102, 2'500'000); }));  // 10 Mbit/s over 2 s
    clock.Advance(2s);
    w.tick(Context::Background());
  }
  EXPECT_TRUE(st.line.Busy);
  EXPECT_GE(st.line.DownMbps, 9.5);
  EXPECT_LT(st.line.UpMbps, 1);
  ASSERT_EQ(events.size(), 1u);
  // The prefix stops after the first digit, because packet headers can lift the rate above 10.
  EXPECT_EQ(events[0].rfind("warn Пинг скачет: wget качает 1", 0), 0u) << events[0];
  EXPECT_EQ(st.line.Apps, std::vector<std::string>{"wget"});
}

}  // namespace
}  // namespace velmo::desktop
