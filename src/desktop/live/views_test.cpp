/*
 * Pins the exact JSON of the live samples and events, and the figures that the copy and relay
 * views derive from hand-filled counters.
 */
#include "desktop/live/views.h"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

TEST(LiveViews, SampleAndEventJSON) {
  EXPECT_EQ(ToJSON(LiveSample{1700000000123, 12.345, std::nullopt, 0.1}),
            R"({"t":1700000000123,"o":12.345,"d":null,"h":0.1})");
  EXPECT_EQ(ToJSON(LiveSample{}), R"({"t":0,"o":null,"d":null,"h":null})");
  EXPECT_EQ(ToJSON(LiveEvent{5, "good", "Туннель поднят", ""}), R"({"t":5,"kind":"good","text":"Туннель поднят"})");
  EXPECT_EQ(ToJSON(LiveEvent{5, "warn", "a", "b"}), R"({"t":5,"kind":"warn","text":"a","note":"b"})");
}

TEST(LiveViews, AntilossAndRelay) {
  apitypes::ConnectResponse reply;
  antiloss::Stats s;
  s.Copies = 40;
  s.Pairs = 30;
  s.Rescued = 4;
  // Pairs, rescued and singles add up to 100, so one relay first below is a share of exactly 1
  // percent.
  s.Singles = 66;
  s.RelayCopies = 20;
  s.RelayFirst = 1;
  s.RelayOnly = 2;
  // No copies asked: off, no relay even with a relay named.
  reply.Tunnel.Relay = apitypes::RelayParams{"relay-1", "Казань", "", {}};
  AntilossView off = antilossView(reply, s);
  EXPECT_FALSE(off.On);
  EXPECT_FALSE(off.Relay);
  EXPECT_EQ(off.Sent, 40u);
  EXPECT_TRUE(off.Protected);  // 4 x 30 >= 100
  EXPECT_EQ(off.Saved, 4u);

  // The one change between the two calls, so On and the relay view turn on through it alone; the
  // counters were shown before it too.
  reply.Tunnel.Antiloss = apitypes::AntilossParams{5};
  AntilossView on = antilossView(reply, s);
  ASSERT_TRUE(on.Relay);
  EXPECT_EQ(*on.Relay, (RelayView{"relay-1", "Казань", 20, 1, 1, 2}));
  EXPECT_EQ(ToJSON(on), R"({"on":true,"sent":40,"protected":true,"saved":4,)"
                        R"("relay":{"node":"relay-1","name":"Казань","sent":20,"first":1,"share":1,"only":2}})");

  // Share: one decimal, halves away from zero; nothing counted: 0.
  antiloss::Stats h;
  h.Singles = 400;
  h.RelayFirst = 1;  // 0.25 % -> 0.3
  EXPECT_EQ(relayView(*reply.Tunnel.Relay, h).Share, 0.3);
  // With a zero total the division is skipped, so the share stays 0 and not NaN.
  EXPECT_EQ(relayView(*reply.Tunnel.Relay, antiloss::Stats{}).Share, 0);
}

}  // namespace
}  // namespace velmo::desktop
