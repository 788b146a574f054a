#include "transport/counter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wg/tun/mem.h"

namespace velmo::transport {
namespace {

std::vector<std::uint8_t> V4(std::size_t len, IPAddr dst) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 0x45;
  if (len >= 20) std::memcpy(p.data() + 16, dst.Bytes(), 4);
  return p;
}

std::vector<std::uint8_t> V6(std::size_t len, IPAddr dst) {
  std::vector<std::uint8_t> p(len, 0);
  p[0] = 0x60;
  if (len >= 40) std::memcpy(p.data() + 24, dst.As16().data(), 16);
  return p;
}

struct Reader {
  std::shared_ptr<wg::MemTun> tun = std::make_shared<wg::MemTun>(wg::MemTun::Options{.batch = 16});
  std::shared_ptr<Counter> counter = NewCounter(tun);

  // One batch through the counter, as the device reads it (with headroom).
  std::vector<std::vector<std::uint8_t>> Read(std::vector<std::vector<std::uint8_t>> batch) {
    const std::size_t offset = 32;
    tun->InjectBatch(batch);
    std::vector<std::vector<std::uint8_t>> store(batch.size(), std::vector<std::uint8_t>(offset + 1500));
    std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::size_t> sizes(batch.size());
    auto n = counter->Read(wg::Buffers(bufs), sizes, offset);
    EXPECT_TRUE(n);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < *n; ++i)
      out.emplace_back(store[i].begin() + offset, store[i].begin() + static_cast<std::ptrdiff_t>(offset + sizes[i]));
    return out;
  }
};

TEST(Counter, CountsByDestinationAndPassesEverythingUnchanged) {
  Reader r;
  IPAddr a = IPAddr::V4(203, 0, 113, 5), b = *IPAddr::Parse("2001:db8::9");
  std::vector<std::uint8_t> odd(60, 0x55);  // version 5
  std::vector<std::vector<std::uint8_t>> batch = {V4(20, a), V4(19, a), V6(40, b), V6(39, b), odd, {}, V4(100, a)};
  auto out = r.Read(batch);
  EXPECT_EQ(out, batch);
  auto p = r.counter->Packets();
  EXPECT_EQ(p, (std::map<IPAddr, std::uint64_t>{{a, 2}, {b, 1}}));
  // The copy does not follow later counts.
  r.Read({V4(40, a)});
  EXPECT_EQ(p[a], 2u);
  EXPECT_EQ(r.counter->Packets()[a], 3u);
}

TEST(Counter, EmptiesTheTableAtItsLimit) {
  Reader r;
  std::vector<std::vector<std::uint8_t>> batch;
  for (std::uint32_t i = 0; i < Counter::kMaxAddresses; ++i) batch.push_back(V4(20, IPAddr::V4(0x0A000000 + i)));
  for (std::size_t at = 0; at < batch.size(); at += 16)
    r.Read({batch.begin() + static_cast<std::ptrdiff_t>(at), batch.begin() + static_cast<std::ptrdiff_t>(at + 16)});
  ASSERT_EQ(r.counter->Packets().size(), Counter::kMaxAddresses);
  r.Read({V4(20, IPAddr::V4(0x0A000000))});  // known: just adds
  EXPECT_EQ(r.counter->Packets()[IPAddr::V4(0x0A000000)], 2u);
  IPAddr fresh = IPAddr::V4(192, 0, 2, 1);
  r.Read({V4(20, fresh)});
  EXPECT_EQ(r.counter->Packets(), (std::map<IPAddr, std::uint64_t>{{fresh, 1}}));
}

// Over a device with queues, the queues pass through and their reads count.
TEST(Counter, PassesTheQueuesOfItsDeviceAndCountsTheirReads) {
  auto tun = std::make_shared<wg::MemTun>(wg::MemTun::Options{.queues = 2});
  auto counter = NewCounter(tun);
  ASSERT_EQ(counter->AttachQueues(2).value_or(0), 2u);
  IPAddr a = IPAddr::V4(203, 0, 113, 5);
  tun->InjectQueue(1, V4(20, a));
  std::vector<std::uint8_t> buf(1500);
  std::vector<std::span<std::uint8_t>> bufs = {buf};
  std::vector<std::size_t> sizes(1);
  ASSERT_EQ(counter->ReadQueue(1, wg::Buffers(bufs), sizes, {}, 0).value_or(0), 1u);
  EXPECT_EQ(counter->Packets()[a], 1u);
  bufs[0] = std::span(buf).first(20);
  ASSERT_TRUE(counter->WriteQueue(1, wg::Buffers(bufs), 0));
  EXPECT_EQ(tun->WrittenQueues(), std::vector<std::size_t>{1});
  EXPECT_FALSE(counter->ReadQueue(2, wg::Buffers(bufs), sizes, {}, 0));
}

}  // namespace
}  // namespace velmo::transport
