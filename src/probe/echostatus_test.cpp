#include "probe/echostatus.h"

#include <gtest/gtest.h>

#include "probe/icmp.h"

namespace velmo::probe {
namespace {

TEST(EchoStatus, ARequestRoundTripsThroughTheSystemsEchoCall) {
  for (bool v6 : {false, true}) {
    auto req = BuildEchoRequest(v6, 0x1234567890abcdefull, 0x0102030405060708ull, 40);
    auto parts = SplitEchoRequest(v6, req);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->id, 0x0708);
    EXPECT_EQ(parts->seq, 0xcdef);
    EXPECT_EQ(parts->payload.size(), 40u);
    // The answer the call gives carries the payload back; as a message it
    // is the echo reply the prober reads.
    auto msg = MessageOfEchoStatus(v6, kEchoSuccess, parts->id, parts->seq, parts->payload);
    auto rep = ParseEchoReply(v6, msg);
    ASSERT_TRUE(rep) << rep.error().Text();
    EXPECT_EQ(rep->Seq, 0x1234567890abcdefull);
    EXPECT_EQ(rep->Session, 0x0102030405060708ull);
    if (!v6) {
      EXPECT_EQ(InternetChecksum(msg), 0);
    }
    // A request of the other family, or not a request, is none.
    EXPECT_FALSE(SplitEchoRequest(!v6, req));
    EXPECT_FALSE(SplitEchoRequest(v6, std::span(req).first(7)));
  }
}

TEST(EchoStatus, ErrorsBecomeTheirICMPMessagesAndTimeOutsNothing) {
  struct Case {
    bool v6;
    std::uint32_t status;
    const char* text;  // "" when no message stands for it
  };
  const Case cases[] = {
      {false, 11013, "probe: unexpected packet type: icmp time exceeded code 0"},
      {false, 11003, "probe: unexpected packet type: icmp destination unreachable code 1"},
      {true, 11013, "probe: unexpected packet type: icmp time exceeded code 0"},
      {true, 11009, "probe: unexpected packet type: icmp packet too big code 0"},
      {false, kEchoTimedOut, ""},
      {true, kEchoTimedOut, ""},
      {false, 11050, ""},  // a general failure of the call
  };
  for (const Case& c : cases) {
    auto msg = MessageOfEchoStatus(c.v6, c.status, 1, 2, {});
    if (!*c.text) {
      EXPECT_TRUE(msg.empty()) << c.status;
      continue;
    }
    auto rep = ParseEchoReply(c.v6, msg);
    ASSERT_FALSE(rep) << c.status;
    EXPECT_EQ(rep.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace velmo::probe
