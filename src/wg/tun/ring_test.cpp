#include "wg/tun/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

namespace velmo::wg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A ring holding whole packets; a status in place of a packet ends a Receive.
class FakeReceive final : public ReceiveRing {
 public:
  std::deque<Bytes> packets;
  RingStatus after = RingStatus::Empty;  // what Receive says once the packets are gone
  std::map<const std::uint8_t*, int> out;  // handed out, not yet given back
  int releases = 0;

  RingPacket Receive() override {
    if (packets.empty()) return {after, nullptr, 0};
    held_.push_back(std::move(packets.front()));
    packets.pop_front();
    const Bytes& p = held_.back();
    out[p.data()]++;
    return {RingStatus::Packet, p.data(), p.size()};
  }
  void Release(const std::uint8_t* d) override {
    ASSERT_EQ(out[d], 1) << "released a packet not handed out, or twice";
    out.erase(d);
    ++releases;
  }

 private:
  std::deque<Bytes> held_;  // deque: stable addresses
};

class FakeSend final : public SendRing {
 public:
  std::size_t room = 100;  // bytes left before the ring is full
  bool ended_after = false;
  int allocations_left = 1000;
  std::vector<Bytes> sent;

  std::uint8_t* Allocate(std::size_t size, RingStatus& why) override {
    if (allocations_left-- <= 0) {
      why = RingStatus::Ended;
      return nullptr;
    }
    if (size > room) {
      why = RingStatus::Empty;
      return nullptr;
    }
    room -= size;
    slot_.assign(size, 0);
    return slot_.data();
  }
  void Send(std::uint8_t* d) override {
    ASSERT_EQ(d, slot_.data());
    sent.push_back(slot_);
  }

 private:
  Bytes slot_;
};

struct Batch {
  std::vector<Bytes> mem;
  std::vector<std::span<std::uint8_t>> spans;
  explicit Batch(std::vector<std::size_t> lens) {
    for (auto n : lens) mem.emplace_back(n, 0xee);
    for (auto& m : mem) spans.emplace_back(m);
  }
  Buffers bufs() const { return Buffers(spans); }
};

TEST(TunRing, DrainFillsTheBuffersAtTheOffsetAndGivesEveryPacketBack) {
  FakeReceive ring;
  ring.packets = {{1, 2, 3}, {4}, Bytes(50, 7), {5, 6}, {9, 9}};
  Batch b({4 + 8, 4 + 8, 4 + 8});
  std::vector<std::size_t> sizes(3);
  Drained d = DrainRing(ring, b.bufs(), sizes, 4);
  // The 50-byte packet does not fit in 8 bytes: dropped, and {5, 6} takes its place.
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.dropped, 1u);
  EXPECT_EQ(d.last, RingStatus::Packet);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 1, 2}));
  EXPECT_EQ(b.mem[0], (Bytes{0xee, 0xee, 0xee, 0xee, 1, 2, 3, 0xee, 0xee, 0xee, 0xee, 0xee}));
  EXPECT_EQ(b.mem[2][4], 5);
  EXPECT_EQ(ring.releases, 4);
  EXPECT_TRUE(ring.out.empty());
  EXPECT_EQ(ring.packets.size(), 1u);  // left for the next read
}

TEST(TunRing, DrainStopsWhereTheRingStops) {
  for (RingStatus s : {RingStatus::Empty, RingStatus::Ended, RingStatus::Failed}) {
    FakeReceive ring;
    ring.packets = {{1}, {2}};
    ring.after = s;
    Batch b({16, 16, 16, 16});
    std::vector<std::size_t> sizes(4);
    Drained d = DrainRing(ring, b.bufs(), sizes, 0);
    EXPECT_EQ(d.count, 2u);
    EXPECT_EQ(d.last, s);
    EXPECT_TRUE(ring.out.empty());
  }
  // Fewer sizes than buffers: no more packets than sizes.
  FakeReceive ring;
  ring.packets = {{1}, {2}, {3}};
  Batch b({16, 16, 16});
  std::vector<std::size_t> sizes(1);
  EXPECT_EQ(DrainRing(ring, b.bufs(), sizes, 0).count, 1u);
}

TEST(TunRing, FillDropsWhatCannotGoAndStopsAtAnEndedRing) {
  FakeSend ring;
  ring.room = 10;
  // 4 bytes sent, 2 empty (only the offset) dropped, 9 over the room left
  // dropped, 80 over the largest packet dropped, 5 sent.
  Batch b({2 + 4, 2, 2 + 9, 2 + 80, 2 + 5});
  for (auto& m : b.mem) m.back() = static_cast<std::uint8_t>(m.size());
  Filled f = FillRing(ring, b.bufs(), 2, 64);
  EXPECT_EQ(f.count, 5u);
  EXPECT_EQ(f.dropped, 3u);
  EXPECT_EQ(f.last, RingStatus::Packet);
  ASSERT_EQ(ring.sent.size(), 2u);
  EXPECT_EQ(ring.sent[0], (Bytes{0xee, 0xee, 0xee, 6}));
  EXPECT_EQ(ring.sent[1].size(), 5u);

  FakeSend ended;
  ended.allocations_left = 1;
  Batch c({8, 8, 8});
  f = FillRing(ended, c.bufs(), 0, 64);
  EXPECT_EQ(f.count, 1u);  // the batch stops at the ended ring
  EXPECT_EQ(f.last, RingStatus::Ended);
}

}  // namespace
}  // namespace velmo::wg
