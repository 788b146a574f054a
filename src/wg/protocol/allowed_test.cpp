/*
 * Exercises the prefix table through its public calls. The first test fills nested prefixes of
 * both families and looks each address up twice, parsed and as raw bytes; the second follows one
 * table through replacement, removal and clearing.
 */
#include "wg/protocol/allowed.h"

#include <gtest/gtest.h>

namespace velmo::wg {
namespace {

Prefix P(const char* s) { return Prefix::Parse(s).value(); }
IPAddr A(const char* s) { return IPAddr::Parse(s).value(); }

TEST(AllowedIPs, LongestPrefixMatchBothFamilies) {
  AllowedIPs t;
  t.Insert(P("0.0.0.0/0"), 1);
  t.Insert(P("10.0.0.0/8"), 2);
  t.Insert(P("10.1.2.3/24"), 3);  // host bits are cleared
  t.Insert(P("10.1.2.77/32"), 4);
  t.Insert(P("2001:db8::/32"), 5);
  t.Insert(P("2001:db8:1:2:3::/80"), 6);
  t.Insert(P("2001:db8:1:2:3:4:5:6/128"), 7);
  struct Case {
    const char* ip;
    PeerId peer;
  } cases[] = {
      {"8.8.8.8", 1},        {"10.200.0.1", 2},         {"10.1.2.1", 3},     {"10.1.2.77", 4},
      {"10.1.2.78", 3},      {"10.1.3.1", 2},           {"2001:db8::1", 5},  {"2001:db8:1:2:3:ffff::", 6},
      {"2001:db8:1:2:4::", 5}, {"2001:db8:1:2:3:4:5:6", 7}, {"2001:db9::", kNoPeer},
      {"::ffff:10.1.2.77", kNoPeer},  // a mapped address is IPv6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Lookup(A(c.ip)), c.peer) << c.ip;
    auto a = A(c.ip);
    EXPECT_EQ(a.Is4() ? t.Lookup4(a.Bytes()) : t.Lookup6(a.Bytes()), c.peer) << c.ip;
  }
  EXPECT_EQ(t.PrefixesOf(3), std::vector<Prefix>{P("10.1.2.0/24")});
  EXPECT_EQ(t.Size(), 7u);
}

TEST(AllowedIPs, ReplaceRemoveClear) {
  AllowedIPs t;
  t.Insert(P("10.0.0.0/8"), 1);
  t.Insert(P("10.2.0.0/16"), 1);
  t.Insert(P("fd00::/8"), 1);
  t.Insert(P("10.0.0.0/8"), 2);  // a prefix has one owner: the last
  EXPECT_EQ(t.Lookup(A("10.1.1.1")), 2u);
  EXPECT_EQ(t.Lookup(A("10.2.1.1")), 1u);
  // The /8 now belongs to peer 2 and has left this list.
  EXPECT_EQ(t.PrefixesOf(1), (std::vector<Prefix>{P("10.2.0.0/16"), P("fd00::/8")}));
  t.RemovePeer(1);
  // With the /16 gone, the address falls through to peer 2's /8.
  EXPECT_EQ(t.Lookup(A("10.2.1.1")), 2u);
  EXPECT_EQ(t.Lookup(A("fd00::1")), kNoPeer);
  EXPECT_EQ(t.Size(), 1u);
  t.Clear();
  EXPECT_EQ(t.Lookup(A("10.2.1.1")), kNoPeer);
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace velmo::wg
