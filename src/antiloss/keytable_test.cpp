#include "antiloss/keytable.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace velmo::antiloss {
namespace {

// Random inserts and erases over a small key space, so that probe runs
// collide, wrap and are shifted back; the table must agree with a map.
TEST(KeyTable, AgreesWithAMapUnderChurn) {
  KeyTable t;
  std::unordered_map<PacketKey, std::uint8_t, PacketKeyHash> ref;
  std::mt19937_64 rng(5);
  for (int step = 0; step < 200000; ++step) {
    PacketKey k{static_cast<std::uint32_t>(rng() % 3), rng() % 700};
    switch (rng() % 3) {
      case 0: {
        auto [p, fresh] = t.Insert(k);
        EXPECT_EQ(fresh, !ref.count(k));
        *p |= static_cast<std::uint8_t>(1u << (step % 8));
        ref[k] |= static_cast<std::uint8_t>(1u << (step % 8));
        break;
      }
      case 1:
        t.Erase(k);
        ref.erase(k);
        break;
      default: {
        std::uint8_t* p = t.Find(k);
        auto it = ref.find(k);
        ASSERT_EQ(p != nullptr, it != ref.end());
        if (p) {
          EXPECT_EQ(*p, it->second);
        }
      }
    }
    ASSERT_EQ(t.Size(), ref.size());
  }
  for (auto& [k, f] : ref) {
    ASSERT_NE(t.Find(k), nullptr);
    EXPECT_EQ(*t.Find(k), f);
  }
}

}  // namespace
}  // namespace velmo::antiloss
