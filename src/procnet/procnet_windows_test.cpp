// The socket tables and the process list of the running system, with
// sockets of the test's own on loopback.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/dll_windows.h"
#include "procnet/procnet.h"

namespace velmo::procnet {
namespace {

struct Winsock {
  Winsock() { WSAStartup(MAKEWORD(2, 2), &data); }
  ~Winsock() { WSACleanup(); }
  WSADATA data;
};

// Wine lists the sockets but leaves their owners unknown (0).
bool UnderWine() {
  return win::Bind<void (*)()>(L"ntdll.dll", "wine_get_version") != nullptr;
}

// A socket bound to 127.0.0.1 on a port the system picks; its port.
std::uint16_t BindLoopback(SOCKET s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

TEST(WindowsTables, OwnSocketsAndProcess) {
  Winsock ws;
  const std::uint32_t me = GetCurrentProcessId();
  const std::uint32_t owner = UnderWine() ? 0 : me;
  SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(u, INVALID_SOCKET);
  const std::uint16_t up = BindLoopback(u), lp = BindLoopback(l);
  ASSERT_EQ(listen(l, 4), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(lp);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  SOCKET a = accept(l, nullptr, nullptr);
  ASSERT_NE(a, INVALID_SOCKET);

  auto udp = UDP();
  auto own = std::find_if(udp.begin(), udp.end(),
                          [&](const UDPRow& r) { return r.Local.Port() == up && r.Local.Addr().IsLoopback(); });
  ASSERT_NE(own, udp.end());
  EXPECT_EQ(own->PID, owner);
  // The connection from both ends, in the table and in the all-namespaces
  // view of it; the listener is not listed. The tables also hold the rest of
  // the system's sockets (under wine, the host's), which come and go between
  // two reads, so only the test's own rows are compared.
  auto own_ends = [&](const std::vector<TCPRow>& tcp) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ends;
    for (const TCPRow& r : tcp) {
      if (r.Local.Port() == lp && r.Remote.Port() == 0) ADD_FAILURE() << "listener listed";
      if (r.State == kEstablished && (r.Local.Port() == lp || r.Remote.Port() == lp)) {
        ends.emplace_back(r.Local.Port(), r.Remote.Port());
        EXPECT_EQ(r.PID, owner);
      }
    }
    // Under wine a row of the host's table is now and then read twice while
    // the host's sockets change; each end is counted once.
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    return ends;
  };
  auto ends = own_ends(TCP());
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_EQ(own_ends(TCPAllNamespaces()), ends);
  // The connections a set of processes holds: only theirs.
  EXPECT_EQ(own_ends(TCPHeldBy({owner})), ends);
  EXPECT_TRUE(own_ends(TCPHeldBy({0xfffffff0u})).empty());

  Processes p = Tree();
  ASSERT_TRUE(p.names.contains(me));
  EXPECT_EQ(p.names[me], "procnet_test.exe");
  EXPECT_EQ(ImageName(me), "procnet_test.exe");
  EXPECT_TRUE(ImagePath(me).ends_with("\\procnet_test.exe")) << ImagePath(me);
  EXPECT_EQ(ImagePath(0xfffffff0u), "");
  for (SOCKET s : {u, l, c, a}) closesocket(s);
}

}  // namespace
}  // namespace velmo::procnet
