#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "testing/capture.h"
#include "testing/netns.h"
#include "transport/wireguard.h"
#include "wg/protocol/keys.h"
#include "wg/tun/mem.h"

namespace velmo::transport {
namespace {

// A minimal IPv4 UDP packet from 10.9.0.1 to 10.9.0.2, as a program in the
// tunnel would send it.
std::vector<std::uint8_t> GamePacket() {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[13] = 9, p[14] = 0, p[15] = 1;
  p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 2;
  return p;
}

// The tunnel over the system's own bind, in a test namespace: once marked,
// what it sends toward its edge (here the handshake a game packet starts)
// carries DSCP 46 on the wire, and a socket of another program beside it
// sends unmarked.
TEST(WireGuardLinux, TheTunnelsOwnPacketsCarryTheGameMark) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs network namespaces";
  using velmo::testing::Netns;
  using velmo::testing::UniqueName;
  auto a = Netns::Create(UniqueName("tga"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Netns::Create(UniqueName("tgb"));
  ASSERT_TRUE(b) << b.error().Text();
  const std::string far = UniqueName("tgw");
  auto veth = velmo::testing::Veth::Create(**a, UniqueName("tgv"), "10.9.48.2/24", **b, far, "10.9.48.1/24");
  ASSERT_TRUE(veth) << veth.error().Text();
  auto cap = velmo::testing::UDPCapture::Open(**b, far);
  ASSERT_TRUE(cap) << cap.error().Text();

  auto tun = std::make_shared<wg::MemTun>();
  std::unique_ptr<WireGuard> w;
  int direct = -1;
  ASSERT_TRUE((*a)->Do([&] {
    auto r = NewWireGuard(tun, wg::KeyToBase64(wg::GeneratePrivateKey()), Logger());
    ASSERT_TRUE(r) << r.error().Text();
    w = std::move(*r);
    direct = ::socket(AF_INET, SOCK_DGRAM, 0);
  }));
  ASSERT_TRUE(w);
  ASSERT_GE(direct, 0);
  Peer p;
  p.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  p.Endpoint = *AddrPort::Parse("10.9.48.1:51820");
  p.AllowedIPs = {*Prefix::Parse("10.9.0.0/24")};
  ASSERT_TRUE(w->SetPeer(p));
  ASSERT_TRUE(w->SetGamePriority(true));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(51821);
  ::inet_pton(AF_INET, "10.9.48.1", &to.sin_addr);
  ASSERT_EQ(::sendto(direct, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(direct, reinterpret_cast<sockaddr*>(&self), &len);
  const std::uint16_t directPort = ntohs(self.sin_port);

  tun->Inject(GamePacket());
  std::map<std::uint16_t, std::vector<int>> tos;  // source port -> the TOS byte of each packet
  auto tunnelSent = [&] {
    std::size_t n = 0;
    for (const auto& [port, seen] : tos) n += port != directPort ? seen.size() : 0;
    return n;
  };
  for (int round = 0; round < 50 && (tunnelSent() < 1 || tos[directPort].size() < 3); ++round) {
    ::sendto(direct, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    cap->Drain(tos);
  }
  ASSERT_TRUE(w->Close());
  ::close(direct);
  ASSERT_GE(tunnelSent(), 1u);
  ASSERT_GE(tos[directPort].size(), 3u);
  for (const auto& [port, seen] : tos)
    for (int t : seen) EXPECT_EQ(t, port == directPort ? 0 : 0xB8) << "from port " << port;
}

}  // namespace
}  // namespace velmo::transport
