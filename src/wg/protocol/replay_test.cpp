#include "wg/protocol/replay.h"

#include <gtest/gtest.h>

namespace velmo::wg {
namespace {

constexpr std::uint64_t kLimit = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0, kLimit));
  EXPECT_FALSE(w.Accept(0, kLimit));
  EXPECT_TRUE(w.Accept(2, kLimit));
  EXPECT_TRUE(w.Accept(1, kLimit));  // late but new
  EXPECT_FALSE(w.Accept(1, kLimit));

  const std::uint64_t top = 20000;
  EXPECT_TRUE(w.Accept(top, kLimit));
  EXPECT_TRUE(w.Accept(top - ReplayWindow::kWindow, kLimit));  // the oldest still inside
  EXPECT_FALSE(w.Accept(top - ReplayWindow::kWindow - 1, kLimit));
  EXPECT_FALSE(w.Accept(2, kLimit));
  // Everything between, in any order, exactly once.
  int fresh = 0;
  for (std::uint64_t c = top - 3000; c < top; c += 3) fresh += w.Accept(c, kLimit);
  for (std::uint64_t c = top - 3000; c < top; c += 3) fresh -= w.Accept(c, kLimit);
  EXPECT_EQ(fresh, 1000);
  // A jump far ahead forgets the old bits, not the new ones.
  EXPECT_TRUE(w.Accept(top + 1'000'000, kLimit));
  EXPECT_FALSE(w.Accept(top, kLimit));
  EXPECT_TRUE(w.Accept(top + 1'000'000 - 64, kLimit));
  EXPECT_FALSE(w.Accept(top + 1'000'000, kLimit));
  // Blocks wrap around the ring cleanly: a counter one ring ahead is new.
  ReplayWindow r;
  EXPECT_TRUE(r.Accept(5, kLimit));
  EXPECT_TRUE(r.Accept(5 + ReplayWindow::kBlocks * ReplayWindow::kBlockBits, kLimit));
  EXPECT_FALSE(r.Accept(5, kLimit));
}

TEST(ReplayWindow, RejectsAtTheLimit) {
  ReplayWindow w;
  EXPECT_FALSE(w.Accept(kLimit, kLimit));
  EXPECT_TRUE(w.Accept(kLimit - 1, kLimit));
  w.Reset();
  EXPECT_TRUE(w.Accept(0, kLimit));
}

}  // namespace
}  // namespace velmo::wg
