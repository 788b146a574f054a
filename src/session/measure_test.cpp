/*
 * Checks the parts of path measurement that need no network: how a summary becomes metrics, how
 * the local VPN error is recognised, and that a malformed edge address is refused as invalid.
 */
#include <gtest/gtest.h>

#include "session/measure.h"

namespace velmo::session {
namespace {

TEST(MetricsOf, OneLostEchoIsForgiven) {
  struct Case {
    int sent, received;
    double loss;
  } cases[] = {
      {25, 25, 0}, {25, 24, 0}, {25, 23, 4}, {25, 22, 8}, {25, 1, 92}, {25, 0, 96}, {0, 0, 0}, {1, 0, 0}, {2, 0, 50},
  };
  // Loss is (sent - received - 1) / sent, not below zero: 23 of 25 received give 1/25 = 4 per
  // cent. Nothing sent gives 0, not a division by zero.
  for (const auto& c : cases) {
    probe::Summary s{.Sent = c.sent, .Received = c.received};
    EXPECT_DOUBLE_EQ(metricsOf(s).LossPct, c.loss) << c.sent << " sent, " << c.received << " received";
  }
  // The mean, not the median, is the round trip.
  probe::Summary s{.Sent = 4, .Received = 4, .MeanMs = 25, .MedianMs = 20, .P95Ms = 38.5, .P99Ms = 39.7, .JitterMs = 10};
  auto m = metricsOf(s);
  EXPECT_EQ(m, (routing::Metrics{.RTTMs = 25, .JitterMs = 10, .LossPct = 0, .P95Ms = 38.5}));
}

TEST(LocalVPN, KnownThroughWrapping) {
  Error e = errLocalVPN();
  EXPECT_EQ(e.Text(), "a local VPN answers pings in place of the server");
  EXPECT_TRUE(IsLocalVPN(Error::Wrap("direct", e)));
  // The same words in a separately made error must not count, so the text is no way to recognise
  // it.
  EXPECT_FALSE(IsLocalVPN(Error(Errc::Protocol, "a local VPN answers pings in place of the server")));
}

TEST(MeasureEdge, MalformedAddress) {
  for (const char* addr : {"", "10.0.0.1", "edge:port", "[::1:7"}) {
    auto r = MeasureEdge(*Context::Background(), addr);
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().Code(), Errc::Invalid) << addr << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace velmo::session
