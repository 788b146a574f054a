/*
 * Checks the arithmetic and list building behind a session's routing and health probing without a
 * tunnel or a service. Most tests run a table of cases through one function and compare the whole
 * result, so a change in order fails as well as a change in content. Replies are built in memory,
 * by testenv helpers or field by field, and then turned into endpoints, peers, routes or copy
 * options. The health tests feed a HealthRound made-up probe reports instead of waiting for real
 * ones. The one state shared between tests is portHint, which has to be put back after use.
 */
#include <gtest/gtest.h>

#include "session/routes.h"
#include "session/testenv.h"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;
using namespace testenv;

// Turns prefixes into text in their order, so that a failed comparison prints readable routes and
// a changed order counts as a failure.
std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ToString());
  return out;
}

// A duration that is zero or negative takes the default, down to -1 ns; a positive one is kept as
// given.
TEST(Options, Defaults) {
  struct Case {
    std::string ifname;
    Duration failAfter, connectTimeout;
    std::string wantName;
    Duration wantFail, wantConnect;
  } cases[] = {
      {"", -1ns, 0ns, "vlmn0", 1500ms, 6s},
      {"", 0ns, -5s, "vlmn0", 1500ms, 6s},
      {"Velmo", 2s, 3s, "Velmo", 2s, 3s},
  };
  for (const auto& c : cases) {
    Options o;
    o.IfName = c.ifname;
    o.FailAfter = c.failAfter;
    o.ConnectTimeout = c.connectTimeout;
    Options d = withDefaults(o);
    EXPECT_EQ(d.IfName, c.wantName);
    EXPECT_EQ(d.FailAfter, c.wantFail);
    EXPECT_EQ(d.ConnectTimeout, c.wantConnect);
  }
}

TEST(Endpoints, AltPortAndHint) {
  struct Case {
    std::uint16_t alt;
    std::int32_t hint;
    std::vector<std::string> endpoints;
    std::size_t start;
  } cases[] = {
      {0, 1, {"192.0.2.1:51820"}, 0},                      // no alternative port
      {51820, 1, {"192.0.2.1:51820"}, 0},                  // the same port is no second endpoint
      {443, 1, {"192.0.2.1:51820", "192.0.2.1:443"}, 1},   // starts where the last answer came
      {443, 0, {"192.0.2.1:51820", "192.0.2.1:443"}, 0},
      {443, 2, {"192.0.2.1:51820", "192.0.2.1:443"}, 0},   // a hint past the reply's endpoints
  };
  for (const auto& c : cases) {
    auto r = Reply("e1", "192.0.2.1:51820", c.alt);
    // Set before startPort runs, since that reads the hint from this process-wide variable and not
    // from an argument.
    portHint = c.hint;
    std::vector<std::string> got;
    for (const auto& e : endpointsOf(r)) got.push_back(e.ToString());
    EXPECT_EQ(got, c.endpoints) << "alt " << c.alt;
    EXPECT_EQ(startPort(r), c.start) << "alt " << c.alt << " hint " << c.hint;
  }
  // The hint outlives the test, so it goes back to 0 lest later tests start on another endpoint.
  portHint = 0;
}

// Only the port may differ between the two indexes: the IPv6 address keeps its brackets, and key,
// allowed prefixes and keepalive come along unchanged to index 1.
TEST(Endpoints, PeerOnIndex) {
  auto r = Reply("e1", "[2001:db8::1]:51820", 443);
  r.AllowedIPs = Ps({"10.0.0.0/24", "10.9.0.0/16"});
  auto p0 = peerOf(r, 0), p1 = peerOf(r, 1);
  EXPECT_EQ(p0.Endpoint.ToString(), "[2001:db8::1]:51820");
  EXPECT_EQ(p1.Endpoint.ToString(), "[2001:db8::1]:443");
  EXPECT_EQ(p1.PublicKey, "key-e1");
  EXPECT_EQ(p1.AllowedIPs, r.AllowedIPs);
  EXPECT_EQ(p1.Keepalive, 25s);
}

TEST(RoutesOf, HeldAndBlocked) {
  struct Case {
    const char* name;
    std::vector<Prefix> allowed;
    std::vector<Prefix> block;
    std::vector<IPAddr> held;
    std::vector<std::string> want;
  } cases[] = {
      {"held cut out, block appended",
       Ps({"10.0.0.0/24"}),
       Ps({"10.0.1.0/24"}),
       {A("10.0.0.5")},
       {"10.0.0.0/30", "10.0.0.4/32", "10.0.0.6/31", "10.0.0.8/29", "10.0.0.16/28", "10.0.0.32/27",
        "10.0.0.64/26", "10.0.0.128/25", "10.0.1.0/24"}},
      {"blocked inside allowed adds nothing", Ps({"10.0.0.0/24"}), Ps({"10.0.0.128/25"}), {}, {"10.0.0.0/24"}},
      {"nothing held or blocked keeps the reply's list", Ps({"10.9.0.0/16", "10.0.0.0/24"}), {}, {},
       {"10.9.0.0/16", "10.0.0.0/24"}},
      {"held outside every prefix", Ps({"10.0.0.0/24"}), {}, {A("192.0.2.9")}, {"10.0.0.0/24"}},
      // A hold touches only the prefix that holds the address, in its place.
      {"held cut in place", Ps({"10.9.0.0/16", "10.0.0.0/30", "10.5.0.0/16"}), {}, {A("10.0.0.1"), A("10.0.0.2")},
       {"10.9.0.0/16", "10.0.0.0/32", "10.0.0.3/32", "10.5.0.0/16"}},
      {"a mapped held address counts as IPv4",
       Ps({"10.0.0.0/30"}),
       {},
       {A("::ffff:10.0.0.1")},
       {"10.0.0.0/32", "10.0.0.2/31"}},
      {"block partly inside allowed adds the rest",
       Ps({"10.0.0.0/25"}),
       Ps({"10.0.0.0/24"}),
       {A("10.0.0.1")},
       {"10.0.0.0/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/29", "10.0.0.16/28", "10.0.0.32/27",
        "10.0.0.64/26", "10.0.0.128/25"}},
      // What the IPv4 tunnel cannot carry is left out, whatever else the
      // reply allows or the session blocks.
      {"IPv6 allowed prefixes left out", Ps({"::/0", "10.0.0.0/24", "2001:db8::/32"}), {}, {}, {"10.0.0.0/24"}},
      {"IPv6 blocked prefixes left out", Ps({"10.0.0.0/24"}), Ps({"2001:db8::/48", "10.0.1.0/24"}), {},
       {"10.0.0.0/24", "10.0.1.0/24"}},
      {"host bits cleared", Ps({"10.9.9.7/24", "192.0.2.1/32"}), {}, {}, {"10.9.9.0/24", "192.0.2.1/32"}},
      {"host bits cleared before a block is cut", Ps({"10.0.0.7/24"}), Ps({"10.0.0.128/25", "10.0.1.9/24"}), {},
       {"10.0.0.0/24", "10.0.1.0/24"}},
      {"a mapped allowed prefix counts as IPv4", Ps({"::ffff:10.0.0.0/104"}), {}, {}, {"10.0.0.0/8"}},
  };
  for (const auto& c : cases) {
    apitypes::ConnectResponse r;
    r.AllowedIPs = c.allowed;
    EXPECT_EQ(Texts(routesOf(r, c.block, c.held)), c.want) << c.name;
  }
}

// At 300 ms three round trips give 900 ms, inside the limits. At 100 ms the 300 ms are raised to
// 500 ms, and at 1000 ms the 3 s are lowered to 2 s. A negative round trip counts like an unknown
// one.
TEST(Health, Timeout) {
  struct Case {
    double rtt;
    Duration want;
  } cases[] = {{0, 500ms}, {-3, 500ms}, {100, 500ms}, {300, 900ms}, {1000, 2s}, {1e12, 2s}};
  for (const auto& c : cases) EXPECT_EQ(healthTimeout(c.rtt), c.want) << c.rtt;
}

// The probe (from 1) at which a sequence first loses its round, or 0.
int FirstLoss(HealthRound& round, const std::vector<bool>& lost) {
  // Stops feeding at the first loss and leaves the round as it is, so a second call on the same
  // round goes on from there.
  for (std::size_t i = 0; i < lost.size(); ++i)
    if (round.Note(lost[i]) == HealthRound::Verdict::Lost) return static_cast<int>(i) + 1;
  return 0;
}

// With a probe each 100 ms, 1.5 s of silence is 15 misses and 6 s is 60. The answer itself is a
// probe too: one answer and 15 misses lose at the 16th, and 1 + 14 + 1 + 15 gives 31. A limit of
// 1550 ms is 15.5 probes, so 16 misses are needed, at the 17th probe.
TEST(Health, MissThresholds) {
  // The parentheses matter: they ask for n elements of true, where braces would list two values.
  auto lost = [](int n) { return std::vector<bool>(n, true); };
  auto join = [](std::vector<bool> a, const std::vector<bool>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Duration failAfter, connectTimeout;
    std::vector<bool> probes;
    int want;
  } cases[] = {
      {"never answered: the 60th", 1500ms, 6s, lost(80), 60},
      {"answered, then silent: the 15th", 1500ms, 6s, join({false}, lost(30)), 16},
      {"one answer starts the count again", 1500ms, 6s, join(join(join({false}, lost(14)), {false}), lost(15)), 31},
      {"59 then an answer", 1500ms, 6s, join(lost(59), {false}), 0},
      {"a limit between two probes rounds up", 1550ms, 6s, join({false}, lost(20)), 17},
  };
  for (const auto& c : cases) {
    // Each case needs a round of its own, because misses and seen carry over between calls of
    // Note.
    HealthRound round(c.failAfter, c.connectTimeout, 0);
    EXPECT_EQ(FirstLoss(round, c.probes), c.want) << c.name;
  }
}

// A loss clears the count of misses but not the fact that the round has answered: the next loss
// comes after 15 misses again, not after the 60 of a round without an answer.
TEST(Health, RoundCountsAgainAfterLoss) {
  HealthRound round(1500ms, 6s, 1);
  EXPECT_EQ(round.Note(false), HealthRound::Verdict::FirstAnswer);
  EXPECT_TRUE(round.answered.load());
  EXPECT_EQ(round.Note(false), HealthRound::Verdict::None);
  EXPECT_EQ(FirstLoss(round, std::vector<bool>(15, true)), 15);
  EXPECT_EQ(FirstLoss(round, std::vector<bool>(15, true)), 15);  // the next signal needs 15 more
}

// The mark survives wrapping in another error, and equal text alone does not make an error a
// readdressed one.
TEST(Readdressed, FoundByPayload) {
  Error e = Error::Wrap("failover", errReaddressed());
  EXPECT_TRUE(isReaddressed(e));
  EXPECT_EQ(errReaddressed().Text(), "the device got another tunnel address");
  EXPECT_FALSE(isReaddressed(Error(Errc::Protocol, "the device got another tunnel address")));
}

TEST(PeerOf, BuildsPeerAndCopyOptionsFromTheReply) {
  apitypes::ConnectResponse r;
  r.Tunnel.Peer.PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=";
  r.Tunnel.Peer.Endpoint = *AddrPort::Parse("192.0.2.1:51820");
  r.Tunnel.Peer.PersistentKeepalive = 25;
  r.Tunnel.Obfuscation.Jc = 3;
  r.Tunnel.Obfuscation.Jmin = 10;
  r.Tunnel.Obfuscation.Jmax = 50;
  r.AllowedIPs = {*Prefix::Parse("10.0.0.0/8")};
  apitypes::RelayParams relay{"r1", "Frankfurt", "", *AddrPort::Parse("198.51.100.7:7000")};

  transport::Peer p = PeerOf(r);
  EXPECT_EQ(p.PublicKey, r.Tunnel.Peer.PublicKey);
  EXPECT_EQ(p.Endpoint, r.Tunnel.Peer.Endpoint);
  EXPECT_EQ(p.AllowedIPs, r.AllowedIPs);
  EXPECT_EQ(p.Keepalive, 25s);
  EXPECT_EQ(p.Obfuscation, r.Tunnel.Obfuscation);
  EXPECT_FALSE(p.Antiloss);

  // The relay is set on the same reply, so the second PeerOf differs from the first in nothing
  // else.
  r.Tunnel.Relay = relay;  // a relay alone asks for no copies
  EXPECT_FALSE(PeerOf(r).Antiloss);

  // A delay of 0 still asks for copies, so it must give options with 0 ms and not an absent value.
  // Without a relay the options hold an empty endpoint.
  struct Case {
    std::optional<apitypes::AntilossParams> al;
    std::optional<apitypes::RelayParams> relay;
    std::optional<antiloss::Options> want;
  } cases[] = {
      {std::nullopt, relay, std::nullopt},
      {apitypes::AntilossParams{0}, std::nullopt, antiloss::Options{0ms, 600, 400, {}}},
      {apitypes::AntilossParams{7}, relay, antiloss::Options{7ms, 600, 400, relay.Endpoint}},
  };
  for (const auto& c : cases) EXPECT_EQ(antilossOf(c.al, c.relay), c.want);
}

}  // namespace
}  // namespace velmo::session
