#include "antiloss/buckets.h"

#include <gtest/gtest.h>

namespace velmo::antiloss {
namespace {

using namespace std::chrono_literals;

int Allowed(Buckets& b, const AddrPort& dst, bool relay, int rate, MonoTime now, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += b.Allow(dst, relay, rate, now);
  return n;
}

TEST(Buckets, BurstOfAQuarterSecondThenRate) {
  Buckets b;
  AddrPort edge(IPAddr::V4(192, 0, 2, 1), 51820);
  MonoTime t0(1h);
  EXPECT_EQ(Allowed(b, edge, false, 400, t0, 150), 100);
  // 10 ms bring 4 tokens; fractions carry over.
  EXPECT_EQ(Allowed(b, edge, false, 400, t0 + 10ms, 10), 4);
  EXPECT_EQ(Allowed(b, edge, false, 400, t0 + 11ms, 10), 0);
  EXPECT_EQ(Allowed(b, edge, false, 400, t0 + 12500us, 10), 1);
  // A long pause refills to the cap only.
  EXPECT_EQ(Allowed(b, edge, false, 400, t0 + 10s, 500), 100);
  // The relay's bucket for the same address is separate.
  EXPECT_EQ(Allowed(b, edge, true, 400, t0 + 10s, 500), 100);
  // A steady 400 per second passes; twice that gets the burst and the rate.
  int n = 0;
  for (int i = 1; i <= 400; ++i) n += Allowed(b, edge, false, 400, t0 + 20s + i * 2500us, 1);
  EXPECT_EQ(n, 400);
  int m = 0;
  for (int ms = 1; ms <= 1000; ++ms) m += Allowed(b, edge, false, 400, t0 + 30s + std::chrono::milliseconds(ms), 2);
  EXPECT_NEAR(m, 100 + 400, 2);
}

TEST(Buckets, SmallRateStillAllowsAndTableIsBounded) {
  Buckets b;
  MonoTime t0(1h);
  AddrPort edge(IPAddr::V4(192, 0, 2, 1), 1);
  EXPECT_EQ(Allowed(b, edge, false, 2, t0, 5), 1);
  EXPECT_EQ(Allowed(b, edge, false, 2, t0 + 500ms, 5), 1);

  for (std::uint32_t i = 0; b.Size() < Buckets::kMaxBuckets; ++i) b.Allow(AddrPort(IPAddr::V4(i), 9), false, 400, t0);
  b.Allow(AddrPort(IPAddr::V4(192, 0, 2, 99), 9), false, 400, t0);
  EXPECT_EQ(b.Size(), 1u);
}

}  // namespace
}  // namespace velmo::antiloss
