#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "probe/conn_windows.h"
#include "probe/dial.h"
#include "probe/icmpecho.h"
#include "probe/random.h"
#include "probe/udpecho.h"

namespace velmo::probe {
namespace {

using namespace std::chrono_literals;

MonoTime In(Duration d) { return std::chrono::steady_clock::now() + d; }

// A UDP echo responder on 127.0.0.1 for the length of a test.
class LoopbackEcho {
 public:
  LoopbackEcho() {
    EXPECT_TRUE(StartWinsock());
    s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    DWORD ms = 100;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    t_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_storage from{};
        int fl = sizeof from;
        int n = recvfrom(s_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) sendto(s_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~LoopbackEcho() {
    stop_ = true;
    t_.join();
    closesocket(s_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SOCKET s_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

TEST(WindowsDial, UDPEchoOnLoopback) {
  LoopbackEcho echo;
  auto p = DialUDPEcho(*Context::Background(), echo.Addr(), 64);
  ASSERT_TRUE(p) << p.error().Text();
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE((*p)->Send(seq, std::chrono::system_clock::now()));
    auto r = (*p)->Recv(In(2s));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Seq, seq);
  }
  // Nothing more comes: the read ends at its deadline.
  auto none = (*p)->Recv(In(50ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), Errc::Timeout);
}

TEST(WindowsDial, CloseWakesAReaderAndAnUnreachablePortDoesNotBreakTheSocket) {
  // No one listens on the port the probe sends to: the ICMP port-unreachable
  // must not turn the next reads into failures.
  SOCKET tmp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(tmp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(tmp, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(tmp);
  auto c = DialUDP(*Context::Background(), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Network(), "udp4");
  EXPECT_EQ((*c)->LocalAddr().Addr(), *IPAddr::Parse("127.0.0.1"));
  std::uint8_t d[8] = {1};
  ASSERT_TRUE((*c)->Write(d));
  std::uint8_t buf[64];
  auto r = (*c)->Read(buf, In(100ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Timeout) << r.error().Text();

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*c)->Close();
  });
  r = (*c)->Read(buf, In(10s));
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Closed);
  EXPECT_EQ((*c)->Write(d).error().Code(), Errc::Closed);
}

TEST(WindowsDial, SourceBoundUDPLeavesByTheSourcesInterface) {
  LoopbackEcho echo;
  EXPECT_NE(InterfaceIndexOf(*IPAddr::Parse("127.0.0.1")), 0u);
  EXPECT_EQ(InterfaceIndexOf(*IPAddr::Parse("203.0.113.77")), 0u);
  auto ap = AddrPort::Parse(echo.Addr());
  auto s = OpenUDP(*ap, *IPAddr::Parse("127.0.0.1"));
  ASSERT_TRUE(s) << s.error().Text();
  SocketConn c(*s, {"udp4", *ap});
  std::uint8_t d[4] = {9, 8, 7, 6};
  ASSERT_TRUE(c.Write(d));
  std::uint8_t buf[16];
  auto n = c.Read(buf, In(2s));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4u);
}

TEST(WindowsDial, ICMPEchoToLoopback) {
  for (const char* t : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(t);
    auto target = *IPAddr::Parse(t);
    auto c = DialICMPFrom(target);
    if (!c && target.Is6()) {
      // Wine has no Icmp6ParseReplies: a missing function is said as such.
      EXPECT_EQ(c.error().Code(), Errc::Unsupported) << c.error().Text();
      continue;
    }
    ASSERT_TRUE(c) << c.error().Text();
    auto p = NewICMPEcho(std::move(*c), target.Is6(), 56);
    ASSERT_TRUE(p) << p.error().Text();
    // Two in flight at once: each answer comes back once, by its number.
    ASSERT_TRUE((*p)->Send(7, std::chrono::system_clock::now()));
    ASSERT_TRUE((*p)->Send(8, std::chrono::system_clock::now()));
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 2; ++i) {
      auto r = (*p)->Recv(In(3s));
      ASSERT_TRUE(r) << r.error().Text();
      got.push_back(r->Seq);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint64_t>{7, 8}));
  }
}

// A connection closed with echoes in flight returns at once and lets them
// finish on their own: their buffers stay until they have come back, and
// the next connection's echoes come back as usual. (An echo that stays
// unanswered needs a silent address, which the tests do not send to.)
TEST(WindowsDial, ICMPClosedWithEchoesInFlight) {
  auto target = *IPAddr::Parse("127.0.0.1");
  for (int round = 0; round < 20; ++round) {
    auto c = DialICMPFrom(target);
    ASSERT_TRUE(c) << c.error().Text();
    auto p = NewICMPEcho(std::move(*c), false, 56);
    ASSERT_TRUE(p) << p.error().Text();
    for (std::uint64_t seq = 0; seq < 40; ++seq) {
      auto sent = (*p)->Send(seq, std::chrono::system_clock::now());
      ASSERT_TRUE(sent) << "round " << round << ", echo " << seq << ": " << sent.error().Text();
    }
    (*p)->Close();
    auto r = (*p)->Recv(In(3s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Closed) << r.error().Text();
    p->reset();
  }
  auto c = DialICMPFrom(target);
  ASSERT_TRUE(c) << c.error().Text();
  auto p = NewICMPEcho(std::move(*c), false, 56);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE((*p)->Send(1, std::chrono::system_clock::now()));
  auto r = (*p)->Recv(In(3s));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Seq, 1u);
}

TEST(WindowsDial, RandomSessionsDiffer) {
  auto a = RandomSession(), b = RandomSession();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace velmo::probe
