/*
 * Runs the Windows System over loopback, so no outside host is needed. Without an adapter, a UDP
 * dial and an echo must both fail with the kNoAdapter text. With loopback set as the adapter, a
 * TCP dial must reach a local listener and an echo must bring its payload back, both under one
 * five-second context.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "probe/conn_windows.h"
#include "split/system.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

const IPAddr kLoop = *IPAddr::Parse("127.0.0.1");

TEST(WindowsSplitSystem, WithoutAnAdapterNothingLeaves) {
  auto sys = NewSystem();
  auto d = sys->DialUDP(*Context::Background(), *AddrPort::Parse("127.0.0.1:9"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), kNoAdapter);
  std::uint8_t p[4] = {};
  auto e = sys->Echo(*Context::Background(), kLoop, 0, p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), kNoAdapter);
}

TEST(WindowsSplitSystem, DialsAndEchoesByTheAdapter) {
  // The test calls socket itself before any dial could start Winsock.
  ASSERT_TRUE(probe::StartWinsock());
  auto sys = NewSystem();
  sys->Adapter(probe::InterfaceIndexOf(kLoop), kLoop);

  // A TCP listener on loopback takes the dial.
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  // The bind used port 0, so the port the system chose is read back for the dial.
  int len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto s = sys->DialTCP(*ctx, AddrPort(kLoop, ntohs(a.sin_port)));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Valid());
  closesocket(l);

  std::uint8_t payload[] = {1, 2, 3, 4, 5};
  auto e = sys->Echo(*ctx, kLoop, 0, payload);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, std::vector<std::uint8_t>(std::begin(payload), std::end(payload)));
  cancel();
}

}  // namespace
}  // namespace velmo::split
