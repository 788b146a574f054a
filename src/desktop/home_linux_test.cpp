// The home adapter read from the system in a namespace of the test's own: a
// veth link with a default route through its peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/home.h"
#include "testing/netns.h"

namespace velmo::desktop {
namespace {

using velmo::testing::Netns;
using velmo::testing::UniqueName;
using velmo::testing::Veth;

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
  // The adapters are listed and the socket is opened inside the first namespace, where the veth
  // end is. Results leave through the captured variables and are checked afterwards.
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
    // An id that no adapter is expected to have must give no counters, not counters of zero.
    none = adapterBytes(*sys, 0x7ffffff0);
  });
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(home.gw, IPAddr::V4(10, 9, 0, 1));
  EXPECT_EQ(home.link, "ethernet");
  EXPECT_NE(home.luid, 0u);
  EXPECT_TRUE(home.router());
  ASSERT_TRUE(before && after);
  // 100 datagrams of 1000 bytes make 100000 bytes of payload; headers come on top, so the check is
  // a lower bound.
  EXPECT_GE(after->out - before->out, 100u * 1000u);
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace velmo::desktop
