#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "testing/capture.h"
#include "testing/netns.h"
#include "testing/threads.h"
#include "wg/bind/bind_linux.h"

namespace velmo::wg {
namespace {

struct Rx {
  std::vector<std::vector<std::uint8_t>> store = std::vector<std::vector<std::uint8_t>>(8, std::vector<std::uint8_t>(2048));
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
  for (int i = 0; i < 40; ++i) data.emplace_back(i == 39 ? 300 : 1000, static_cast<std::uint8_t>(i));
  std::vector<std::span<std::uint8_t>> batch(data.begin(), data.end());
  ASSERT_TRUE(a->Send(Buffers(batch), Endpoint(AddrPort(IPAddr::V4(127, 0, 0, 1), ob->port))));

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
      EXPECT_EQ(bufs[i][sizes[i] - 1], bufs[i][0]);
    }
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(got[i].first, data[i].size()) << i;
    EXPECT_EQ(got[i].second, static_cast<int>(i)) << i;
  }
}

// A small datagram that waits behind a larger one goes first when the
// caller's look says it may; the others keep the order they arrived in.
// Each is offered once, and none is offered that waits behind small ones
// only or behind a joined run of small ones (which may hold its flow).
TEST(LinuxBind, LightDatagramsBehindLargerOnesGoFirst) {
  auto a = NewLinuxBind(), b = NewLinuxBind();
  std::vector<std::string> offered;
  ASSERT_TRUE(b->SetAhead({.max_size = 600, .light = [&](std::span<const std::uint8_t> d, const Endpoint& from) {
                             EXPECT_EQ(from.Dst().Addr(), IPAddr::V4(127, 0, 0, 1));
                             offered.push_back(std::string(1, static_cast<char>(d[0])) + std::to_string(d.size()));
                             return d[0] == 'L';
                           }}));
  auto oa = a->Open(0);
  auto ob = b->Open(0);
  ASSERT_TRUE(oa && ob);
  const Endpoint to(AddrPort(IPAddr::V4(127, 0, 0, 1), ob->port));
  // What is sent alone travels alone; a run of equal ones in one Send is joined.
  auto send = [&](std::vector<std::pair<char, std::size_t>> run) {
    std::vector<std::vector<std::uint8_t>> data;
    for (auto [c, n] : run) data.emplace_back(n, static_cast<std::uint8_t>(c));
    std::vector<std::span<std::uint8_t>> batch(data.begin(), data.end());
    ASSERT_TRUE(a->Send(Buffers(batch), to));
  };
  auto receive = [&](std::size_t until) {
    std::vector<std::string> got;
    std::vector<std::vector<std::uint8_t>> store(2, std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::size_t> sizes(2);
    std::vector<Endpoint> eps(2);
    while (got.size() < until) {
      auto n = ob->receivers[0](Buffers(bufs), sizes, eps);
      if (!n) {
        ADD_FAILURE() << n.error().Text();
        break;
      }
      for (std::size_t i = 0; i < *n; ++i) got.push_back(std::string(1, static_cast<char>(bufs[i][0])) + std::to_string(sizes[i]));
    }
    return got;
  };
  // Loopback hands each datagram on at once: all of them wait in the socket
  // before the first receive.
  for (auto d : std::vector<std::pair<char, std::size_t>>{{'S', 90}, {'B', 1400}, {'L', 100}, {'N', 110}, {'B', 1300}, {'L', 120}})
    send({d});
  EXPECT_EQ(receive(6), (std::vector<std::string>{"L100", "L120", "S90", "B1400", "N110", "B1300"}));
  EXPECT_EQ(offered, (std::vector<std::string>{"L100", "N110", "L120"}));

  offered.clear();
  send({{'B', 1400}});
  send({{'N', 100}, {'N', 100}});
  send({{'L', 100}});
  EXPECT_EQ(receive(4), (std::vector<std::string>{"B1400", "N100", "N100", "L100"}));
  EXPECT_TRUE(offered.empty());
}

// Over a link whose MTU is below a datagram's size, a run of such datagrams
// cannot travel joined (the kernel refuses the segment size); they still
// all arrive, one by one and fragmented, as do the runs beside them that fit.
TEST(LinuxBind, RunsLargerThanTheLinkCarriesStillArrive) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs network namespaces";
  using velmo::testing::Netns;
  using velmo::testing::UniqueName;
  auto a = Netns::Create(UniqueName("msa"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Netns::Create(UniqueName("msb"));
  ASSERT_TRUE(b) << b.error().Text();
  const std::string near = UniqueName("msv"), far = UniqueName("msw");
  auto veth = velmo::testing::Veth::Create(**a, near, "10.9.48.1/24", **b, far, "10.9.48.2/24");
  ASSERT_TRUE(veth) << veth.error().Text();
  ASSERT_TRUE((*a)->RunOk({"ip", "link", "set", "dev", near, "mtu", "1280"}));
  ASSERT_TRUE((*b)->RunOk({"ip", "link", "set", "dev", far, "mtu", "1280"}));

  auto tx = NewLinuxBind(), rx = NewLinuxBind();
  Result<Opened> otx = Fail(Errc::IO, "not run"), orx = Fail(Errc::IO, "not run");
  ASSERT_TRUE((*a)->Do([&] { otx = tx->Open(0); }));
  ASSERT_TRUE((*b)->Do([&] { orx = rx->Open(0); }));
  ASSERT_TRUE(otx && orx);
  const Endpoint to(AddrPort(IPAddr::V4(10, 9, 48, 2), orx->port));
  // A datagram lost would leave the receive waiting: a generous bound
  // closes the bind, and the receive fails instead.
  std::promise<void> finished;
  std::thread guard([&, done = finished.get_future()] {
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) (void)rx->Close();
  });
  struct Join {
    std::promise<void>& p;
    std::thread& t;
    ~Join() {
      p.set_value();
      t.join();
    }
  } join{finished, guard};
  // Twice: the first Send learns the limit, the second starts from it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<std::uint8_t>> data;
    for (std::size_t size : {1400, 500, 1300})
      for (int i = 0; i < 20; ++i) data.emplace_back(size, static_cast<std::uint8_t>(data.size()));
    std::vector<std::span<std::uint8_t>> batch(data.begin(), data.end());
    auto sent = tx->Send(Buffers(batch), to);
    ASSERT_TRUE(sent) << sent.error().Text();
    std::vector<std::size_t> got;
    Rx r;
    while (got.size() < data.size()) {
      auto n = r.From(orx->receivers[0]);
      ASSERT_TRUE(n) << n.error().Text();
      for (std::size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(r.bufs[i][0], got.size());
        got.push_back(r.sizes[i]);
      }
    }
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(got[i], data[i].size()) << i;
  }
}

TEST(LinuxBind, CloseWakesReceiversAndThePortCanBeOpenedAgain) {
  auto b = NewLinuxBind();
  auto o = b->Open(0);
  ASSERT_TRUE(o);
  std::uint16_t port = o->port;

  auto other = NewLinuxBind();
  auto taken = other->Open(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code(), Errc::Exists);

  // Receivers blocked in the kernel on idle sockets wake, and Close returns.
  std::vector<std::function<void()>> receivers;
  std::vector<Errc> woke(o->receivers.size(), Errc::IO);
  for (std::size_t i = 0; i < o->receivers.size(); ++i)
    receivers.push_back([&, i] {
      Rx rx;
      for (;;)
        if (auto r = rx.From(o->receivers[i]); !r) {
          woke[i] = r.error().Code();
          return;
        }
    });
  bool closed = false;
#ifdef SYS_poll
  const long poll_nr = SYS_poll;
#else
  const long poll_nr = SYS_ppoll;
#endif
  EXPECT_EQ(testing::CloseWakesBlocked(receivers, [&] { closed = b->Close().has_value(); },
                                       {SYS_recvmmsg, SYS_ppoll, poll_nr}, std::chrono::seconds(10)),
            "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(woke, std::vector<Errc>(o->receivers.size(), Errc::Closed));
  std::vector<std::uint8_t> d(10);
  std::vector<std::span<std::uint8_t>> batch = {d};
  auto sent = b->Send(Buffers(batch), Endpoint(AddrPort(IPAddr::V4(127, 0, 0, 1), port)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Code(), Errc::Closed);
  EXPECT_TRUE(b->Close());  // twice is fine

  auto again = b->Open(port);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->port, port);
}

TEST(LinuxBind, ParseEndpointTakesNumericAddressesOnly) {
  auto b = NewLinuxBind();
  for (const char* good : {"10.0.0.1:51820", "[2001:db8::1]:1"}) EXPECT_TRUE(b->ParseEndpoint(good)) << good;
  for (const char* bad : {"example.com:51820", "10.0.0.1", "10.0.0.1:70000", "[::1]"})
    EXPECT_FALSE(b->ParseEndpoint(bad)) << bad;
}

// On the wire: a capture on the far end of a veth sees DSCP 46 in the IPv4
// header of every datagram the bind sends while the game mark is on, also
// from the sockets of a later Open, and none from another socket beside it
// or from the bind once the mark is cleared.
TEST(LinuxBind, GamePriorityMarksOnlyTheBindsPacketsOnTheWire) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs network namespaces";
  using velmo::testing::Netns;
  using velmo::testing::UniqueName;
  auto a = Netns::Create(UniqueName("gpa"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Netns::Create(UniqueName("gpb"));
  ASSERT_TRUE(b) << b.error().Text();
  const std::string far = UniqueName("gpw");
  auto veth = velmo::testing::Veth::Create(**a, UniqueName("gpv"), "10.9.47.2/24", **b, far, "10.9.47.1/24");
  ASSERT_TRUE(veth) << veth.error().Text();
  auto cap = velmo::testing::UDPCapture::Open(**b, far);
  ASSERT_TRUE(cap) << cap.error().Text();

  int direct = -1;
  ASSERT_TRUE((*a)->Do([&] { direct = ::socket(AF_INET, SOCK_DGRAM, 0); }));
  ASSERT_GE(direct, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(51820);
  ::inet_pton(AF_INET, "10.9.47.1", &to.sin_addr);
  ASSERT_EQ(::sendto(direct, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(direct, reinterpret_cast<sockaddr*>(&self), &len);
  const std::uint16_t directPort = ntohs(self.sin_port);

  auto bind = NewLinuxBind();
  auto open = [&]() -> std::uint16_t {
    Result<Opened> o = Fail(Errc::IO, "not run");
    EXPECT_TRUE((*a)->Do([&] { o = bind->Open(0); }));
    EXPECT_TRUE(o) << o.error().Text();
    return o ? o->port : 0;
  };
  auto ep = bind->ParseEndpoint("10.9.47.1:51820");
  ASSERT_TRUE(ep);

  struct Step {
    const char* what;
    std::function<void()> change;
    int tos;
  };
  std::uint16_t port = open();
  const Step steps[] = {
      {"marked", [&] { ASSERT_TRUE(bind->SetGamePriority(true)); }, 0xB8},
      {"opened again while marked", [&] {
         ASSERT_TRUE(bind->Close());
         port = open();
       }, 0xB8},
      {"cleared", [&] { ASSERT_TRUE(bind->SetGamePriority(false)); }, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.change();
    ASSERT_NE(port, 0);
    std::map<std::uint16_t, std::vector<int>> tos;
    for (int round = 0; round < 50 && (tos[port].size() < 3 || tos[directPort].size() < 3); ++round) {
      std::vector<std::uint8_t> d(32, 7);
      std::vector<std::span<std::uint8_t>> batch = {d};
      ASSERT_TRUE(bind->Send(Buffers(batch), *ep));
      ::sendto(direct, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      cap->Drain(tos);
    }
    ASSERT_GE(tos[port].size(), 3u);
    ASSERT_GE(tos[directPort].size(), 3u);
    for (int t : tos[port]) EXPECT_EQ(t, st.tos);
    for (int t : tos[directPort]) EXPECT_EQ(t, 0);
  }
  ::close(direct);
}

}  // namespace
}  // namespace velmo::wg
