#include "wg/device_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <tuple>
#include <vector>

namespace velmo::wg {
namespace {

TEST(Lane, WriterGetsBatchesInReadOrderWhateverOrderTheyFinishIn) {
  Lane lane(true, 4, 3, 64);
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

// A reader that finds every batch out waits only so long, then gets the one
// batch kept back, marked as a spill; with that one out too it waits on.
TEST(Lane, AReaderSpillsIntoTheBatchKeptBackWhenAllAreOut) {
  using namespace std::chrono_literals;
  Lane lane(true, 2, 1, 16);
  bool spill = true;
  LaneBatch* a = lane.Take(1ms, &spill);
  EXPECT_FALSE(spill);
  LaneBatch* b = lane.Take();
  LaneBatch* kept = lane.Take(1ms, &spill);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(spill);
  EXPECT_NE(kept, a);
  EXPECT_NE(kept, b);

  auto more = std::async(std::launch::async, [&] {
    bool s = true;
    LaneBatch* x = lane.Take(1ms, &s);
    return std::pair(x, s);
  });
  EXPECT_EQ(more.wait_for(50ms), std::future_status::timeout);  // nothing left at all
  lane.Give(kept);
  auto [x, s] = more.get();
  EXPECT_EQ(x, kept);
  EXPECT_TRUE(s);  // two are still out: a spill again
  lane.Give(x);

  // An ordinary Take never gets the batch kept back.
  auto plain = std::async(std::launch::async, [&] { return lane.Take(); });
  EXPECT_EQ(plain.wait_for(50ms), std::future_status::timeout);
  lane.Give(a);
  EXPECT_EQ(plain.get(), a);
  lane.Stop();
  EXPECT_EQ(lane.Take(1ms, &spill), nullptr);
  lane.Give(a);
  lane.Give(b);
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

// A small packet goes ahead only when no earlier packet of its flow is in
// flight or stays behind in its own batch; it may go again once the
// flow's batch has been given back.
TEST(Lane, HurriesSmallPacketsOnlyPastOtherFlows) {
  Lane lane(true, 4, 8, 16);
  auto fill = [&](LaneBatch* b, std::vector<std::pair<std::size_t, std::uint8_t>> pkts) {
    b->n = pkts.size();
    for (std::size_t i = 0; i < pkts.size(); ++i) b->sizes[i] = pkts[i].first, b->flows[i] = pkts[i].second;
  };
  LaneBatch* bulk = lane.Take();
  fill(bulk, {{1400, 7}, {1400, 7}});
  lane.Push(bulk);

  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint8_t>> pkts;
    std::vector<std::size_t> urgent;
  };
  const Case cases[] = {
      {"other flow's small packets go, in order", {{80, 1}, {80, 2}, {80, 1}}, {0, 1, 2}},
      {"the flow in flight waits", {{80, 7}, {80, 3}}, {1}},
      {"a large packet holds its flow's later small ones", {{1400, 4}, {80, 4}, {80, 5}}, {2}},
      {"over the limit", {{513, 6}, {512, 6}}, {}},
      {"empty slots are skipped", {{0, 8}, {60, 8}}, {1}},
  };
  for (const Case& c : cases) {
    LaneBatch* b = lane.Take();
    fill(b, c.pkts);
    std::vector<std::size_t> got;
    EXPECT_EQ(lane.Hurry(*b, 512, got), c.urgent.size()) << c.name;
    EXPECT_EQ(got, c.urgent) << c.name;
    lane.Give(b);  // never pushed: counts nothing
  }

  lane.Done(bulk);
  lane.Give(lane.Next());
  LaneBatch* b = lane.Take();
  fill(b, {{80, 7}});
  std::vector<std::size_t> got;
  EXPECT_EQ(lane.Hurry(*b, 512, got), 1u);  // the bulk batch has gone
  lane.Give(b);
}

// Inbound, only the packets the reader decrypted itself (ready) have a known
// flow: a later one of such a flow waits while an earlier one is in flight
// or stays in its batch, even when the flow may go ahead otherwise.
TEST(Lane, InboundHurriesOnlyPastReadyPacketsOfOtherFlows) {
  Lane lane(false, 4, 8, 16);
  auto fill = [&](LaneBatch* b, std::vector<std::tuple<std::size_t, std::uint8_t, bool>> pkts) {
    b->n = pkts.size();
    for (std::size_t i = 0; i < pkts.size(); ++i) {
      auto [size, flow, ready] = pkts[i];
      b->sizes[i] = size, b->flows[i] = flow, b->ready[i] = ready ? 1 : 0;
    }
  };
  auto yes = [](std::size_t) { return true; };
  LaneBatch* held = lane.Take();
  fill(held, {{100, 2, true}, {1400, 2, false}});  // the large one counts nowhere: its flow is not known
  lane.Push(held);

  struct Case {
    const char* name;
    std::vector<std::tuple<std::size_t, std::uint8_t, bool>> pkts;
    std::function<bool(std::size_t)> may;
    std::vector<std::size_t> urgent;
  };
  const Case cases[] = {
      {"the flow with a ready packet in flight waits", {{100, 2, true}, {100, 3, true}}, yes, {1}},
      {"not ready is no candidate", {{100, 4, false}, {100, 4, true}}, yes, {1}},
      {"a ready packet that stays holds its flow's later ones", {{100, 5, true}, {100, 5, true}, {100, 6, true}},
       [](std::size_t i) { return i != 0; }, {2}},
  };
  for (const Case& c : cases) {
    LaneBatch* b = lane.Take();
    fill(b, c.pkts);
    std::vector<std::size_t> got;
    EXPECT_EQ(lane.HurryReady(*b, c.may, got), c.urgent.size()) << c.name;
    EXPECT_EQ(got, c.urgent) << c.name;
    lane.Give(b);
  }

  lane.Done(held);
  lane.Give(lane.Next());
  LaneBatch* b = lane.Take();
  fill(b, {{100, 2, true}});
  std::vector<std::size_t> got;
  EXPECT_EQ(lane.HurryReady(*b, yes, got), 1u);  // written and given back
  lane.Give(b);
}

}  // namespace
}  // namespace velmo::wg
