#include "testing/netns.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace velmo::testing {
namespace {

bool NsExists(const std::string& name) {
  auto r = RunOk({"ip", "netns", "list"});
  return r && r->find(name) != std::string::npos;
}

TEST(Netns, VethJoinsTwoNamespacesAndEverythingIsRemoved) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  std::string na = UniqueName("tsa"), nb = UniqueName("tsb");
  {
    auto a = Netns::Create(na);
    ASSERT_TRUE(a) << a.error().Text();
    auto b = Netns::Create(nb);
    ASSERT_TRUE(b) << b.error().Text();
    auto v = Veth::Create(**a, UniqueName("tva"), "10.201.0.1/24", **b, UniqueName("tvb"), "fd01::2/64");
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_TRUE((*b)->RunOk({"ip", "addr", "add", "10.201.0.2/24", "dev", UniqueName("tvb")}));
    auto ping = (*a)->Run({"ping", "-c", "1", "-W", "5", "10.201.0.2"});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 0) << ping->output;

    // A thread inside b sees b's interface, the test's own thread does not.
    std::string inside;
    ASSERT_TRUE((*b)->Do([&] { inside = RunOk({"ip", "-o", "link"}).value_or(""); }));
    EXPECT_NE(inside.find(UniqueName("tvb")), std::string::npos);
    auto outside = RunOk({"ip", "-o", "link"});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->find(UniqueName("tvb")), std::string::npos);
  }
  EXPECT_FALSE(NsExists(na));
  EXPECT_FALSE(NsExists(nb));
}

TEST(Process, CapturesOutputStopsAndTimesOut) {
  auto p = Process::Start({"sh", "-c", "echo hello; exec sleep 30"});
  ASSERT_TRUE(p);
  for (int i = 0; i < 200 && (*p)->Output().empty(); ++i) usleep(10000);
  EXPECT_EQ((*p)->Output(), "hello\n");
  EXPECT_TRUE((*p)->Running());
  auto st = (*p)->Stop(SIGTERM, std::chrono::seconds(5));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 128 + SIGTERM);

  auto slow = testing::Run({"sleep", "10"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Code(), Errc::Timeout);
  auto bad = testing::RunOk({"sh", "-c", "echo oops; exit 3"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("exit status 3: oops"), std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
