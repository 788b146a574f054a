#include "wg/device_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace velmo::wg {
namespace {

TEST(Lane, WriterGetsBatchesInReadOrderWhateverOrderTheyFinishIn) {
  Lane lane(true, 4, 1, 64);
  LaneBatch* a = lane.Take();
  LaneBatch* b = lane.Take();
  LaneBatch* c = lane.Take();
  a->n = 1, b->n = 2, c->n = 3;
  EXPECT_TRUE(lane.TryInline());  // nothing in flight yet
  for (auto* x : {a, b, c}) lane.Push(x);
  EXPECT_FALSE(lane.TryInline());

  auto next = std::async(std::launch::async, [&] { return lane.Next(); });
  lane.Done(c);
  lane.Done(b);
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // a is not done
  lane.Done(a);
  EXPECT_EQ(next.get(), a);
  EXPECT_FALSE(lane.TryInline());  // the writer holds a
  lane.Give(a);
  EXPECT_EQ(lane.Next(), b);
  lane.Give(b);

  // Stop: what was pushed still comes out, then nothing; Take gives nothing.
  lane.Stop();
  EXPECT_EQ(lane.Next(), c);
  lane.Give(c);
  EXPECT_EQ(lane.Next(), nullptr);
  EXPECT_EQ(lane.Take(), nullptr);
}

TEST(Lane, WorkersProcessEveryPostedBatchBeforeTheyEnd) {
  std::atomic<int> seen{0};
  Lane lane(false, 8, 1, 16);
  {
    LaneWorkers w(3, [&](Lane&, LaneBatch& b) { seen += static_cast<int>(b.n); });
    for (int i = 0; i < 8; ++i) {
      LaneBatch* b = lane.Take();
      b->n = 1;
      lane.Push(b);
      w.Post(&lane, b);
    }
    for (int i = 0; i < 8; ++i) lane.Give(lane.Next());
  }
  EXPECT_EQ(seen.load(), 8);
}

}  // namespace
}  // namespace velmo::wg
