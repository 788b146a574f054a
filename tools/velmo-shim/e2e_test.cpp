// The copy layer and the tunnel device end to end: our device on both ends
// of a tunnel through the lossy shim, in network namespaces (root only).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/strings.h"
#include "testbed.h"

namespace velmo::shimtest {
namespace {

using namespace std::chrono_literals;

awg::Params Amnezia() {
  awg::Params p;
  p.Jc = 2;
  p.Jmin = 20;
  p.Jmax = 60;
  p.S1 = 15;
  p.S2 = 25;
  p.S3 = 10;
  p.S4 = 8;
  p.H1 = "1000-1100";
  p.H2 = "2000";
  p.H3 = "3000";
  p.H4 = "4000-4100";
  return p;
}

std::vector<std::string> FormatFlags(const awg::Params& p) {
  return {"--s1", Cat(p.S1), "--s2", Cat(p.S2), "--s3", Cat(p.S3), "--s4", Cat(p.S4),
          "--h1", p.H1,      "--h2", p.H2,      "--h3", p.H3,      "--h4", p.H4};
}

antiloss::Options Copies(Duration delay, AddrPort relay = {}) {
  antiloss::Options o = antiloss::Defaults();
  o.Delay = delay;
  o.Relay = relay;
  return o;
}

std::map<std::string, std::uint64_t> Counters(const std::string& line) {
  std::map<std::string, std::uint64_t> m;
  for (auto f : Fields(line)) {
    auto eq = f.find('=');
    if (eq != std::string_view::npos) m[std::string(f.substr(0, eq))] = ParseUint(f.substr(eq + 1)).value_or(0);
  }
  return m;
}

#define NEED_NETNS() \
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns"

TEST(EndToEnd, CopiesFollowLateRescueLossesAndReachTheRelay) {
  NEED_NETNS();
  const Duration delay = 20ms;
  Options o;
  o.shim_bin = VELMO_SHIM_BIN;
  o.obfuscation = Amnezia();
  o.shim_args = {"--loss-down", "20", "--spare-handshakes", "--seed", "7"};
  for (auto& f : FormatFlags(o.obfuscation)) o.shim_args.push_back(f);
  o.client_copies = Copies(delay, kShimRelay);
  o.server_copies = Copies(delay);
  auto tb = Testbed::Start(o);
  ASSERT_TRUE(tb) << tb.error().Text();
  Testbed& t = **tb;
  ASSERT_TRUE(t.Handshake(15s));

  auto before = t.ClientCounter().Packets();
  const std::size_t n = 300;
  auto [down, up] = t.Both(n, 200, 5ms);
  t.SendFromClient(IPAddr::V4(10, 81, 0, 3), 7);  // routed into the tunnel, no peer for it
  std::this_thread::sleep_for(1200ms);            // let arrivals settle

  EXPECT_EQ(up, n);
  // Each packet is lost only when both its original and its copy are: 4 %.
  EXPECT_GE(down, n - 24) << "downstream received " << down;

  auto s = t.Client().Stats();
  ASSERT_TRUE(s) << s.error().Text();
  const auto& al = s->Antiloss;
  EXPECT_GE(al.Rescued, 15u);  // about 20 % x 80 % of 300
  EXPECT_GE(al.Pairs, 150u);
  EXPECT_TRUE(al.PeerCopies());
  EXPECT_EQ(al.Saved(), al.Rescued);
  EXPECT_GE(al.Copies, n);
  EXPECT_GE(al.RelayCopies, n);
  EXPECT_EQ(s->Endpoint, kShimListen.ToString());
  EXPECT_GT(s->RxBytes, 200 * n);
  EXPECT_GT(s->TxBytes, 200 * n);
  auto since = std::chrono::system_clock::now() - s->LastHandshake;
  EXPECT_LT(since, 60s);
  EXPECT_GT(since, -5s);
  EXPECT_NE(t.Client().LastDirect(), WallTime{});
  EXPECT_EQ(t.Client().Name(), "amneziawg");

  auto after = t.ClientCounter().Packets();
  EXPECT_EQ(after[kServerTunnel] - before[kServerTunnel], n);
  EXPECT_EQ(after[IPAddr::V4(10, 81, 0, 3)], 7u);

  // The client sends every copy to the edge at least the delay after its
  // original, and its relay copy before that, at once, to the relay.
  std::map<std::uint64_t, MonoTime> original, relay_copy;
  std::size_t late = 0;
  auto sent = t.ClientBind().Sent();
  for (const auto& d : sent)
    if (!d.marked)
      original.emplace(d.key.counter, d.at);
    else if (d.peer == kShimRelay)
      relay_copy.emplace(d.key.counter, d.at);
  for (const auto& d : sent) {
    if (!d.marked || d.peer == kShimRelay) continue;
    EXPECT_EQ(d.peer, kShimListen);
    auto it = original.find(d.key.counter);
    ASSERT_NE(it, original.end());
    EXPECT_GE(d.at - it->second, delay) << "copy of " << d.key.counter;
    auto r = relay_copy.find(d.key.counter);
    ASSERT_NE(r, relay_copy.end());
    EXPECT_LT(r->second, d.at);
    ++late;
  }
  EXPECT_GE(late, n);
  EXPECT_GE(relay_copy.size(), n);

  // At the edge (no loss upstream) every original is followed by both
  // copies; the later one arrives about the delay after it. The receive
  // side's clock is read per batch, so a starved receiver sees gaps of 0:
  // the median is what is tested.
  std::map<std::uint64_t, std::pair<MonoTime, std::vector<MonoTime>>> byKey;
  for (const auto& a : t.ServerBind().Received()) {
    auto& e = byKey[a.key.counter];
    if (a.marked)
      e.second.push_back(a.at);
    else
      e.first = a.at;
  }
  std::vector<Duration> gaps;
  for (const auto& [k, e] : byKey)
    if (e.first != MonoTime{} && e.second.size() == 2)
      gaps.push_back(*std::max_element(e.second.begin(), e.second.end()) - e.first);
  ASSERT_GE(gaps.size(), n);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  EXPECT_GE(gaps[gaps.size() / 2], delay * 3 / 4);

  auto shim = t.StopShim();
  ASSERT_TRUE(shim) << shim.error().Text();
  auto c = Counters(*shim);
  EXPECT_GE(c["relay_in"], n) << *shim;  // the client's relay copies reached the relay address
  EXPECT_GT(c["down_drop"], 0u) << *shim;
}

TEST(EndToEnd, EdgeCopiesAndRelayArrivalsWithPlainWireGuard) {
  NEED_NETNS();
  Options o;
  o.shim_bin = VELMO_SHIM_BIN;
  // The shim stands in for an edge that copies: a copy 5 ms later and half of
  // the packets at once through the relay, each drawn lost on its own.
  o.shim_args = {"--loss-down", "30", "--dup", "--dup-delay", "5", "--relay-share", "50", "--spare-handshakes",
                 "--seed", "11"};
  o.client_copies = Copies(5ms, kShimRelay);
  auto tb = Testbed::Start(o);
  ASSERT_TRUE(tb) << tb.error().Text();
  Testbed& t = **tb;
  ASSERT_TRUE(t.Handshake(15s));

  const std::size_t n = 300;
  std::size_t down = t.Stream(true, n, 200, 5ms);
  std::this_thread::sleep_for(1200ms);
  // Lost only when the original, the copy and any relay copy are: about 6 %.
  EXPECT_GE(down, n - 35) << "received " << down;

  auto s = t.Client().Stats();
  ASSERT_TRUE(s) << s.error().Text();
  const auto& al = s->Antiloss;
  EXPECT_GE(al.Pairs, 150u);
  EXPECT_EQ(al.Rescued, 0u);  // without a mark a lone copy is a single
  EXPECT_GE(al.RelayFirst, 10u);
  EXPECT_GE(al.RelayOnly, 1u);
  EXPECT_TRUE(al.PeerCopies());
  // Relayed datagrams reached the device as the edge's: it did not roam.
  EXPECT_EQ(s->Endpoint, kShimListen.ToString());
  EXPECT_EQ(t.Client().Name(), "wireguard");
}

}  // namespace
}  // namespace velmo::shimtest
