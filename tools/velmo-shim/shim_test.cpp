/*
 * Checks Shim and ParseFlags without sockets or processes. The Shim tests feed built datagrams to
 * Plan and look at the actions it appends or at the counters, then use Apply to see the mark in
 * real bytes. The loss test relies on a fixed seed, so its statistics come out the same on each
 * run.
 */
#include "shim.h"

#include <gtest/gtest.h>

#include "antiloss/testutil.h"
#include "flags.h"

namespace velmo::shim {
namespace {

using namespace std::chrono_literals;
using antiloss::test::Data;

antiloss::Format S4(std::int64_t s4) {
  awg::Params p;
  p.S4 = s4;
  return *antiloss::Format::From(p);
}

// With dup on and relay_share at 1, a copyable datagram from the server gives three actions: the
// original, the relay copy and the delayed copy. The 32-byte and 601-byte datagrams and the
// initiation give the original alone, and traffic towards the server isn't copied.
TEST(Shim, DuplicatesSmallDataDownstreamLikeAnEdge) {
  Config c;
  c.dup = true;
  c.dup_delay = 7ms;
  c.delay_down = 2ms;
  c.relay_share = 1;
  c.format = S4(8);
  Shim s(c);
  struct Case {
    const char* name;
    From from;
    std::vector<std::uint8_t> d;
    std::size_t actions;
  } cases[] = {
      {"data", From::Server, Data(8, 100, 1), 3},
      {"keepalive", From::Server, Data(8, 32, 2), 1},
      {"large", From::Server, Data(8, 601, 3), 1},
      {"initiation", From::Server, Data(0, 148, 0, 1), 1},
      {"upstream data", From::Client, Data(8, 100, 4), 1},
      {"relay copy from the client", From::RelayClient, Data(8, 100, 5), 1},
  };
  for (auto& cs : cases) {
    std::vector<Action> a;
    s.Plan(cs.from, cs.d, a);
    ASSERT_EQ(a.size(), cs.actions) << cs.name;
    if (cs.from != From::Server) {
      EXPECT_EQ(a[0].via, Via::Upstream) << cs.name;
    }
  }
  std::vector<Action> a;
  auto d = Data(8, 100, 9);
  s.Plan(From::Server, d, a);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].via, Via::Client);
  EXPECT_EQ(a[0].after, 2ms);
  EXPECT_TRUE(a[0].clear_mark);
  EXPECT_EQ(a[1].via, Via::RelayToClient);
  EXPECT_EQ(a[1].after, 2ms);
  EXPECT_EQ(a[2].via, Via::Client);
  // The copy waits for the downstream delay plus its own: 2 ms + 7 ms.
  EXPECT_EQ(a[2].after, 9ms);
  auto orig = d, copy = d;
  Shim::Apply(a[0], orig);
  Shim::Apply(a[2], copy);
  EXPECT_EQ(orig[0] & 1, 0);
  EXPECT_EQ(copy[0] & 1, 1);

  // Without transport junk there is no mark to touch.
  c.format = S4(0);
  Shim plain(c);
  a.clear();
  plain.Plan(From::Server, Data(0, 100, 1), a);
  // Copies are still made without a mark; only the mark changes disappear.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_FALSE(a[0].clear_mark || a[1].set_mark || a[2].set_mark);
}

TEST(Shim, LossIsIndependentSeededAndCanSpareHandshakes) {
  Config c;
  c.loss_down = 0.2;
  c.loss_up = 0.05;
  c.dup = true;
  c.seed = 42;
  // Takes the config by value and builds a new Shim, so each run starts its generator from the
  // seed. The action list just grows, as only the counters matter.
  auto run = [](Config cfg) {
    Shim s(cfg);
    std::vector<Action> a;
    for (int i = 0; i < 20000; ++i) {
      s.Plan(From::Server, Data(0, 100, i), a);
      s.Plan(From::Client, Data(0, 100, i), a);
    }
    return s.Count();
  };
  Counters n = run(c);
  EXPECT_EQ(n.Text(), run(c).Text());  // repeatable
  // The standard deviation of this share is sqrt(0.2 * 0.8 / 20000), about 0.0028, so the
  // tolerance is roughly five of them. The upstream bound of 0.008 is about as wide against
  // 0.0015.
  EXPECT_NEAR(n.down_drop / 20000.0, 0.2, 0.015);
  EXPECT_NEAR(n.copy_drop / 20000.0, 0.2, 0.015);
  EXPECT_NEAR(n.up_drop / 20000.0, 0.05, 0.008);
  EXPECT_EQ(n.down_drop + n.down_out, 20000u);

  // Certain loss shows the exemption clearly: the handshake passes, while the data datagram loses
  // both its original and its copy, each under its own counter.
  c.loss_down = 1;
  c.spare_handshakes = true;
  Shim s(c);
  std::vector<Action> a;
  s.Plan(From::Server, Data(0, 148, 0, 1), a);
  s.Plan(From::Server, Data(0, 100, 1), a);
  ASSERT_EQ(a.size(), 1u);  // only the handshake went
  EXPECT_EQ(s.Count().down_drop, 1u);
  EXPECT_EQ(s.Count().copy_drop, 1u);
}

TEST(Flags, ParseAndRefuse) {
  auto f = ParseFlags({"--listen", "10.0.0.1:5000", "--upstream", "10.0.1.2:51820", "--relay", "10.0.0.3:5001",
                       "--loss-down", "5", "--delay-up", "1.5", "--dup", "--relay-share", "50", "--s4", "8", "--h1",
                       "5", "--h2", "6", "--h3", "7", "--h4", "8-9"});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->config.loss_down, 0.05);
  // Fractions of a millisecond survive the conversion.
  EXPECT_EQ(f->config.delay_up, 1500us);
  EXPECT_TRUE(f->config.dup);
  EXPECT_TRUE(f->config.format.HasMark());
  EXPECT_EQ(f->config.format.TransportType(), (awg::HeaderRange{8, 9}));

  // In order: no upstream, an unreadable address, a percentage above 100, a relay share without a
  // relay, one H value without the other three, and an unknown flag.
  for (std::vector<std::string> bad : {
           std::vector<std::string>{"--listen", "10.0.0.1:5000"},
           {"--listen", "10.0.0.1:5000", "--upstream", "x"},
           {"--listen", "10.0.0.1:5000", "--upstream", "10.0.1.2:1", "--loss-up", "101"},
           {"--listen", "10.0.0.1:5000", "--upstream", "10.0.1.2:1", "--relay-share", "5"},
           {"--listen", "10.0.0.1:5000", "--upstream", "10.0.1.2:1", "--h4", "9"},
           {"--listen", "10.0.0.1:5000", "--upstream", "10.0.1.2:1", "--frobnicate", "1"},
       })
    EXPECT_FALSE(ParseFlags(bad)) << bad.back();
  EXPECT_TRUE(ParseFlags({"--help"})->help);
}

}  // namespace
}  // namespace velmo::shim
