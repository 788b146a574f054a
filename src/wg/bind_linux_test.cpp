/*
 * Runs real Linux binds over loopback on ports the system picks. The tests send batches from one
 * bind and call the other's receive functions by hand, looping because a call may return only part
 * of what was sent. Fill bytes and sizes identify each datagram, so lost, merged or reordered ones
 * show up. The rest covers waking blocked receivers on close, reusing the port, and which endpoint
 * texts are accepted.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "wg/bind_linux.h"

namespace velmo::wg {
namespace {

struct Rx {
  std::vector<std::vector<std::uint8_t>> store = std::vector<std::vector<std::uint8_t>>(8, std::vector<std::uint8_t>(2048));
  // Points into store's buffers, so it must stay declared after store.
  std::vector<std::span<std::uint8_t>> bufs{store.begin(), store.end()};
  std::vector<std::size_t> sizes = std::vector<std::size_t>(8);
  std::vector<Endpoint> eps = std::vector<Endpoint>(8);
  Result<std::size_t> From(ReceiveFunc& f) { return f(Buffers(bufs), sizes, eps); }
};

TEST(LinuxBind, BatchesCrossLoopbackOnBothFamilies) {
  auto a = NewLinuxBind(), b = NewLinuxBind();
  auto oa = a->Open(0);
  ASSERT_TRUE(oa) << oa.error().Text();
  auto ob = b->Open(0);
  ASSERT_TRUE(ob) << ob.error().Text();
  ASSERT_NE(oa->port, 0);
  ASSERT_GE(ob->receivers.size(), 1u);  // IPv4, and IPv6 where the host has it

  // Index 0 is taken to be the IPv4 receiver and 1 the IPv6 one; without IPv6 the loop runs once.
  for (int fam = 0; fam < static_cast<int>(ob->receivers.size()); ++fam) {
    std::string host = fam == 0 ? "127.0.0.1" : "[::1]";
    auto to = b->ParseEndpoint(host + ":" + std::to_string(ob->port));
    ASSERT_TRUE(to);
    std::vector<std::uint8_t> d1(100, 1), d2(1400, 2), d3(1, 3);
    std::vector<std::span<std::uint8_t>> batch = {d1, d2, d3};
    ASSERT_TRUE(a->Send(Buffers(batch), *to));

    Rx rx;
    std::size_t got = 0;
    std::vector<std::size_t> sizes;
    while (got < 3) {
      auto n = rx.From(ob->receivers[static_cast<std::size_t>(fam)]);
      ASSERT_TRUE(n) << n.error().Text();
      for (std::size_t i = 0; i < *n; ++i) {
        sizes.push_back(rx.sizes[i]);
        EXPECT_EQ(rx.eps[i].Dst().Port(), oa->port);
        EXPECT_EQ(rx.eps[i].DstIP().IsLoopback(), true) << rx.eps[i].DstToString();
        // sizes already includes this datagram, so its length is the place from 1, the same value
        // the payload was filled with: the 1400-byte one is second and holds 2.
        EXPECT_EQ(rx.bufs[i][0], sizes.size());
      }
      got += *n;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 1400, 1}));
  }
}

// A run of equal datagrams may travel joined (segmentation and receive
// offload); the receiver still gets them one per buffer, in order, also when
// it asks for fewer than arrived.
TEST(LinuxBind, RunsOfEqualDatagramsArriveOneByOneInOrder) {
  auto a = NewLinuxBind(), b = NewLinuxBind();
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa && ob);
  std::vector<std::vector<std::uint8_t>> data;
  // 39 datagrams of 1000 bytes and a last one of 300, each filled with its index. Segmentation
  // offload allows a shorter segment only at the end of a run, so the whole batch is still fit for
  // joining.
  for (int i = 0; i < 40; ++i) data.emplace_back(i == 39 ? 300 : 1000, static_cast<std::uint8_t>(i));
  std::vector<std::span<std::uint8_t>> batch(data.begin(), data.end());
  ASSERT_TRUE(a->Send(Buffers(batch), Endpoint(AddrPort(IPAddr::V4(127, 0, 0, 1), ob->port))));

  // Three buffers for 40 datagrams mean at least 14 calls, so datagrams that arrived joined have
  // to be kept from one call to the next.
  std::vector<std::vector<std::uint8_t>> store(3, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(3);
  std::vector<Endpoint> eps(3);
  std::vector<std::pair<std::size_t, int>> got;
  while (got.size() < data.size()) {
    auto n = ob->receivers[0](Buffers(bufs), sizes, eps);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_LE(*n, 3u);
    for (std::size_t i = 0; i < *n; ++i) {
      got.emplace_back(sizes[i], bufs[i][0]);
      EXPECT_EQ(eps[i].Dst().Port(), oa->port);
      // Neighbours have different fill bytes, so a split in the wrong place would leave a last
      // byte that differs from the first.
      EXPECT_EQ(bufs[i][sizes[i] - 1], bufs[i][0]);
    }
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(got[i].first, data[i].size()) << i;
    EXPECT_EQ(got[i].second, static_cast<int>(i)) << i;
  }
}

TEST(LinuxBind, CloseWakesReceiversAndThePortCanBeOpenedAgain) {
  auto b = NewLinuxBind();
  auto o = b->Open(0);
  ASSERT_TRUE(o);
  std::uint16_t port = o->port;

  auto other = NewLinuxBind();
  // A port asked for by number is not swapped for another one, so the clash comes back as an
  // error.
  auto taken = other->Open(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code(), Errc::Exists);

  std::vector<std::future<Result<std::size_t>>> waits;
  // Every receiver gets its own waiting task, since Close has to wake all of them and not just
  // one. Each task works on its own copy of the receive function.
  for (auto& f : o->receivers)
    waits.push_back(std::async(std::launch::async, [f]() mutable {
      Rx rx;
      return rx.From(f);
    }));
  // Gives the tasks time to block in their receive; one that starts later must still get Closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(b->Close());
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Closed);
  }
  std::vector<std::uint8_t> d(10);
  std::vector<std::span<std::uint8_t>> batch = {d};
  auto sent = b->Send(Buffers(batch), Endpoint(AddrPort(IPAddr::V4(127, 0, 0, 1), port)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Code(), Errc::Closed);
  EXPECT_TRUE(b->Close());  // twice is fine

  // Works while o still holds the receive functions of the first Open, so those must not keep the
  // port bound.
  auto again = b->Open(port);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->port, port);
}

TEST(LinuxBind, ParseEndpointTakesNumericAddressesOnly) {
  auto b = NewLinuxBind();
  for (const char* good : {"10.0.0.1:51820", "[2001:db8::1]:1"}) EXPECT_TRUE(b->ParseEndpoint(good)) << good;
  // In turn: a host name, which is not looked up, a missing port, a port above 65535, and a
  // bracketed address without a port.
  for (const char* bad : {"example.com:51820", "10.0.0.1", "10.0.0.1:70000", "[::1]"})
    EXPECT_FALSE(b->ParseEndpoint(bad)) << bad;
}

}  // namespace
}  // namespace velmo::wg
