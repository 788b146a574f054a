/*
 * Runs real Winsock binds against each other over loopback, on ports the system picks. A test
 * opens its binds, sends a batch from one, and calls the other's receive functions directly until
 * the expected datagrams are in. The cases cover both address families, errors that must not end
 * receiving, and closing under a blocked receiver. The order and sizes checked rely on loopback
 * keeping datagrams in sequence.
 */
#include "wg/bind/bind_windows.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmo::wg {
namespace {

using namespace std::chrono_literals;

struct Rx {
  std::vector<std::vector<std::uint8_t>> store = std::vector<std::vector<std::uint8_t>>(8, std::vector<std::uint8_t>(2048));
  // Views into store, so store has to be declared first: members are initialised in declaration
  // order.
  std::vector<std::span<std::uint8_t>> bufs{store.begin(), store.end()};
  std::vector<std::size_t> sizes = std::vector<std::size_t>(8);
  std::vector<Endpoint> eps = std::vector<Endpoint>(8);
  Result<std::size_t> From(ReceiveFunc& f) { return f(Buffers(bufs), sizes, eps); }
  // Receives until n datagrams came; their sizes.
  std::vector<std::size_t> Take(ReceiveFunc& f, std::size_t n) {
    std::vector<std::size_t> out;
    // One call may return fewer than n datagrams, so it is repeated; a last batch that brings more
    // makes the result longer than n.
    while (out.size() < n) {
      auto got = From(f);
      EXPECT_TRUE(got) << got.error().Text();
      // A failed receive adds nothing to out, so without the break a lasting error would loop
      // forever.
      if (!got) break;
      for (std::size_t i = 0; i < *got; ++i) out.push_back(sizes[i]);
    }
    return out;
  }
};

TEST(WindowsBind, DatagramsCrossLoopbackOnBothFamilies) {
  auto a = NewWindowsBind(), b = NewWindowsBind();
  auto oa = a->Open(0);
  ASSERT_TRUE(oa) << oa.error().Text();
  auto ob = b->Open(0);
  ASSERT_TRUE(ob) << ob.error().Text();
  ASSERT_NE(ob->port, 0);
  ASSERT_GE(ob->receivers.size(), 1u);  // IPv4, and IPv6 where the host has it

  // Receivers are in family order, IPv4 at 0 and IPv6 at 1, which is what picks the loopback
  // address.
  for (std::size_t fam = 0; fam < ob->receivers.size(); ++fam) {
    auto to = b->ParseEndpoint((fam == 0 ? "127.0.0.1:" : "[::1]:") + std::to_string(ob->port));
    ASSERT_TRUE(to);
    std::vector<std::uint8_t> d1(100, 1), d2(1400, 2), d3(1, 3);
    std::vector<std::span<std::uint8_t>> batch = {d1, d2, d3};
    ASSERT_TRUE(a->Send(Buffers(batch), *to));
    Rx rx;
    std::vector<std::size_t> sizes;
    while (sizes.size() < 3) {
      auto n = rx.From(ob->receivers[fam]);
      ASSERT_TRUE(n) << n.error().Text();
      for (std::size_t i = 0; i < *n; ++i) {
        sizes.push_back(rx.sizes[i]);
        EXPECT_EQ(rx.eps[i].Dst().Port(), oa->port);
        EXPECT_TRUE(rx.eps[i].DstIP().IsLoopback()) << rx.eps[i].DstToString();
        // The size was pushed just above, so the count is this datagram's place from 1: the second
        // one, filled with 2, is checked when sizes holds 2 entries.
        EXPECT_EQ(rx.bufs[i][0], sizes.size());
      }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 1400, 1}));
  }
  EXPECT_EQ(a->SetMark(0).has_value(), true);
  EXPECT_EQ(a->SetMark(7).error().Code(), Errc::Unsupported);
}

// A datagram sent to a closed port brings back an ICMP notice; the socket
// keeps receiving. A datagram larger than the caller's buffer comes out
// empty, and those after it whole.
TEST(WindowsBind, UnreachableNoticesAndOversizeDatagramsDoNotStopReceiving) {
  auto a = NewWindowsBind(), b = NewWindowsBind(), gone = NewWindowsBind();
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  auto og = gone->Open(0);
  ASSERT_TRUE(oa && ob && og);
  // A port that was bound a moment ago, so after the Close below a datagram to it finds no
  // listener.
  std::uint16_t closed_port = og->port;
  ASSERT_TRUE(gone->Close());

  std::vector<std::uint8_t> probe(10, 9);
  std::vector<std::span<std::uint8_t>> one = {probe};
  ASSERT_TRUE(a->Send(Buffers(one), Endpoint(AddrPort(IPAddr::V4(127, 0, 0, 1), closed_port))));
  std::this_thread::sleep_for(100ms);  // lets the notice come back before the reply below

  // 3000 bytes exceed the 2048-byte buffers of Rx and come out with size 0; the 20 bytes behind
  // them fit.
  std::vector<std::uint8_t> big(3000, 1), small(20, 2);
  std::vector<std::span<std::uint8_t>> two = {big, small};
  ASSERT_TRUE(b->Send(Buffers(two), Endpoint(AddrPort(IPAddr::V4(127, 0, 0, 1), oa->port))));
  Rx rx;
  EXPECT_EQ(rx.Take(oa->receivers[0], 2), (std::vector<std::size_t>{0, 20}));
}

TEST(WindowsBind, CloseWakesAReceiverAndTheBindOpensAgain) {
  auto b = NewWindowsBind();
  auto ob = b->Open(0);
  ASSERT_TRUE(ob);
  EXPECT_EQ(b->Open(0).error().Code(), Errc::Exists);
  auto waiting = std::async(std::launch::async, [&] {
    Rx rx;
    return rx.From(ob->receivers[0]);
  });
  // A timeout here shows that the receiver is still blocked, so it is Close that ends the wait.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(b->Close());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Closed);
  std::vector<std::uint8_t> d(5, 1);
  std::vector<std::span<std::uint8_t>> batch = {d};
  EXPECT_EQ(b->Send(Buffers(batch), Endpoint(AddrPort(IPAddr::V4(127, 0, 0, 1), 9))).error().Code(), Errc::Closed);

  // The same port again.
  auto again = b->Open(ob->port);
  // The receivers in ob still share the old socket set; the port is free because Close closes the
  // sockets without waiting for those owners to go.
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->port, ob->port);
}

}  // namespace
}  // namespace velmo::wg
