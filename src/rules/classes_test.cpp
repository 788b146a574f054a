/*
 * Checks the address classes against the real tables, mostly with addresses at or just beyond the
 * edge of a range. A turns the literals into addresses, and a default IPAddr stands for the
 * invalid one.
 */
#include <gtest/gtest.h>

#include "rules/classes.h"
#include "rules/tables.h"

namespace velmo::rules {
namespace {

// A literal that does not parse is reported as a failure, and the test goes on with an invalid
// address instead of reading an empty result.
IPAddr A(const char* s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : IPAddr();
}

TEST(LearnSkip, ReasonsInOrder) {
  struct Case {
    const char* addr;
    std::uint16_t port;
    const char* proto;
    const char* want;
  } cases[] = {
      {"198.18.5.5", 53, "udp", "fake-ip"},  // fake-ip wins over the table and the port
      {"198.19.255.255", 443, "tcp", "fake-ip"},
      {"::ffff:198.18.0.1", 1000, "udp", "fake-ip"},
      {"198.20.0.1", 1000, "udp", ""},
      {"91.108.4.10", 443, "tcp", "not-game"},
      {"91.108.4.10", 53, "udp", "not-game"},
      {"::ffff:149.154.167.51", 443, "tcp", "not-game"},
      {"199.232.255.1", 80, "tcp", "not-game"},
      {"8.8.8.8", 53, "udp", "service"},
      {"8.8.8.8", 123, "udp", "service"},
      {"2001:4860:4860::8888", 53, "udp", "service"},
      {"8.8.8.8", 53, "tcp", ""},
      {"8.8.8.8", 53, "UDP", ""},
      {"8.8.8.8", 54, "udp", ""},
      {"", 53, "udp", "service"},  // no address: only the port rule applies
  };
  for (const auto& c : cases)
    EXPECT_EQ(LearnSkip(*c.addr ? A(c.addr) : IPAddr(), c.port, c.proto), c.want) << c.addr << " " << c.port << "/" << c.proto;
}

TEST(IsPublic, ReservedAndInvalid) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"::ffff:10.1.2.3", false}, {"100.64.0.1", false},  {"100.127.255.255", false}, {"100.128.0.1", true},
      {"::", false},              {"0.0.0.0", false},     {"::ffff:0.0.0.0", false},  {"0.1.2.3", false},
      {"2001:db8::1", true},      {"8.8.8.8", true},      {"127.0.0.1", false},       {"169.254.1.1", false},
      {"172.15.255.255", true},   {"172.16.0.1", false},  {"172.31.255.255", false},  {"172.32.0.0", true},
      {"192.168.1.1", false},     {"223.255.255.255", true}, {"224.0.0.1", false},    {"255.255.255.255", false},
      {"::1", false},             {"::2", true},          {"fd00::1", false},         {"fe80::1", false},
      {"fec0::1", true},          {"ff02::1", false},     {"::ffff:8.8.8.8", true},   {"198.18.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublic(A(c.addr)), c.want) << c.addr;
  EXPECT_FALSE(IsPublic(IPAddr()));
}

TEST(AppOf, KnownNetworks) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"162.159.130.1", "discord"}, {"162.159.128.0", "discord"}, {"162.159.159.255", "discord"},
      {"162.159.160.1", ""},        {"162.159.127.255", ""},      {"66.22.200.9", "discord"},
      {"::ffff:104.29.1.1", "discord"}, {"104.30.0.1", ""},       {"2001:db8::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AppOf(A(c.addr)), c.want) << c.addr;
  EXPECT_EQ(AppOf(IPAddr()), "");
}

TEST(NotServerAndIsWeb, Tables) {
  // Adding or removing a table entry means changing these counts as well.
  EXPECT_EQ(notServers().size(), 17u);
  EXPECT_EQ(reservedRanges().size(), 12u);
  for (const auto& p : notServers()) {
    EXPECT_TRUE(NotServer(p.Addr())) << p.ToString();
    // The mapped form must give the same answer, which holds because NotServer unmaps before the
    // scan.
    EXPECT_TRUE(NotServer(p.Addr().Map())) << p.ToString();
  }
  EXPECT_FALSE(NotServer(A("91.108.24.1")));
  EXPECT_FALSE(NotServer(IPAddr()));

  // The port rule ignores the protocol, so 443 is web even with an empty one, while "TCP" on port
  // 80 is not, since the comparison is case-sensitive.
  struct Case {
    const char* proto;
    std::uint16_t port;
    bool want;
  } cases[] = {{"tcp", 27015, true}, {"udp", 443, true}, {"udp", 27015, false}, {"TCP", 80, false}, {"", 443, true}};
  for (const auto& c : cases) EXPECT_EQ(IsWeb(c.proto, c.port), c.want) << c.proto << " " << c.port;
}

}  // namespace
}  // namespace velmo::rules
