/*
 * Checks the packet mark and the thread priorities against the real Linux kernel. The mark is
 * looked at in three places: in the socket options, in what a loopback receiver is told, and in
 * packets captured on a virtual link between two network namespaces. An unmarked socket sends
 * beside the marked one to show that the mark stays with its socket. Tests that need rights the
 * system may not grant skip themselves.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/live/watchers/priority.h"
#include "desktop/core/testutil.h"
#include "testing/capture.h"
#include "testing/netns.h"

namespace velmo::desktop {
namespace {

// Owns its descriptor and closes it at the end of its scope, which also ends the marks set on it.
struct Sock {
  int fd;
  explicit Sock(int family) : fd(::socket(family, SOCK_DGRAM, 0)) {}
  ~Sock() { ::close(fd); }
};

// Sends one datagram from `from` to a loopback receiver and returns the
// traffic class the receiver saw.
int tosSeen(Sock& from) {
  Sock rx(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one; getsockname then writes it into the
  // address used for sending.
  EXPECT_EQ(::bind(rx.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx.fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Asks the kernel to deliver the TOS byte as a control message with the datagram. It has to be
  // on before the datagram is sent.
  int on = 1;
  ::setsockopt(rx.fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  // A lost datagram ends the wait after two seconds instead of hanging the test.
  timeval tv{2, 0};
  ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::sendto(from.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
  char buf[16], ctl[64];
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  // A failure gives -1, which cannot be mistaken for a TOS byte of 0 to 255.
  if (::recvmsg(rx.fd, &m, 0) != 1) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return *reinterpret_cast<unsigned char*>(CMSG_DATA(c));
  return -1;
}

TEST(PriorityLinux, OnlyTheMarkedSocketCarriesTheMark) {
  Sock game(AF_INET), other(AF_INET);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(game.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_TRUE(markGameSocket(game.fd));
  // DSCP fills the upper six bits of the byte, so 46 appears as 46 * 4 = 184; the lower two bits
  // belong to ECN.
  EXPECT_EQ(tosSeen(game), 46 << 2);
  EXPECT_EQ(tosSeen(other), 0);
  int prio = 0;
  socklen_t len = sizeof prio;
  ASSERT_EQ(::getsockopt(game.fd, SOL_SOCKET, SO_PRIORITY, &prio, &len), 0);
  // The queue priority is local to this host and not part of the IP header, so it is read from the
  // socket.
  EXPECT_EQ(prio, 6);

  // For IPv6 the traffic class is read back from the socket; no datagram is sent.
  Sock v6(AF_INET6);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(v6.fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  ASSERT_TRUE(markGameSocket(v6.fd));
  int tclass = 0;
  len = sizeof tclass;
  ASSERT_EQ(::getsockopt(v6.fd, IPPROTO_IPV6, IPV6_TCLASS, &tclass, &len), 0);
  EXPECT_EQ(tclass, 46 << 2);

  // An invalid descriptor must come back as an error.
  EXPECT_FALSE(markGameSocket(-1));
}

// On the wire: a capture on the far end of a veth sees the traffic class of
// the tunnel's marked socket in every IPv4 header, and none on another
// socket of the same host sending beside it.
TEST(PriorityLinux, TheMarkIsOnTheWireOnlyForTheTunnelsPackets) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs network namespaces";
  using velmo::testing::Netns;
  using velmo::testing::UniqueName;
  auto a = Netns::Create(UniqueName("dsa"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Netns::Create(UniqueName("dsb"));
  ASSERT_TRUE(b) << b.error().Text();
  const std::string far = UniqueName("dsw");
  auto veth = velmo::testing::Veth::Create(**a, UniqueName("dsv"), "10.9.46.2/24", **b, far, "10.9.46.1/24");
  ASSERT_TRUE(veth) << veth.error().Text();

  auto cap = velmo::testing::UDPCapture::Open(**b, far);
  ASSERT_TRUE(cap) << cap.error().Text();

  // Optional, because the sockets have to be created inside the lambda and used after it.
  std::optional<Sock> tunnel, direct;
  // A socket belongs to the namespace it was created in. Once made inside a, both can be bound and
  // used from here and still send over a's end of the link.
  ASSERT_TRUE((*a)->Do([&] {
    tunnel.emplace(AF_INET);
    direct.emplace(AF_INET);
  }));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding now fixes the source ports before the first packet, and the capture tells the two
  // senders apart by these ports.
  ASSERT_EQ(::bind(tunnel->fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::bind(direct->fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_TRUE(markGameSocket(tunnel->fd));
  auto portOf = [](int fd) {
    sockaddr_in s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return ntohs(s.sin_port);
  };
  const std::uint16_t tunnelPort = portOf(tunnel->fd), directPort = portOf(direct->fd);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Nothing in this test listens on the port; the packets are read by the capture at the far end.
  to.sin_port = htons(51820);
  ::inet_pton(AF_INET, "10.9.46.1", &to.sin_addr);
  std::map<std::uint16_t, std::vector<int>> tos;  // source port -> the TOS byte of each packet
  // Sends from both sockets in turn until three packets of each have been seen, and gives up after
  // 50 rounds so that a dead link fails the test instead of looping.
  for (int round = 0; round < 50 && (tos[tunnelPort].size() < 3 || tos[directPort].size() < 3); ++round) {
    for (int fd : {tunnel->fd, direct->fd})
      ::sendto(fd, "game", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    cap->Drain(tos);
  }
  ASSERT_GE(tos[tunnelPort].size(), 3u);
  ASSERT_GE(tos[directPort].size(), 3u);
  // 0xB8 is 184, again 46 shifted left by two.
  for (int t : tos[tunnelPort]) EXPECT_EQ(t, 0xB8);
  for (int t : tos[directPort]) EXPECT_EQ(t, 0);
}

// Nice values belong to single threads on Linux, so a second thread is kept alive through the
// raise and the undo and is looked at by its id. An id of 0 means it has not started yet.
TEST(PriorityLinux, RaisesEveryThreadAndGivesBack) {
  // A thread started before the raise must be raised too.
  std::atomic<int> tid{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    tid = ::gettid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::yield();

  auto p = NewProcessPriority();
  auto before = p->Current();
  ASSERT_TRUE(before);
  Raised r = raisePriority(*p);
  if (r.error && r.error->Code() == Errc::Permission) {
    // The thread must end and be joined before the skip leaves the test, since destroying a
    // joinable std::thread terminates the program.
    stop = true;
    t.join();
    GTEST_SKIP() << "no right to raise the priority here";
  }
  ASSERT_FALSE(r.error) << r.error->Text();
  // Id 0 means the calling thread; the next line asks for the other one.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), -10);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())), -10);
  r.undo();
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), *before);
  // The thread inherited its nice value from this one when it was created, so the same old value
  // holds for both.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())), *before);
  stop = true;
  t.join();
}

TEST(GamePriorityLinux, ALeftOverMarkNeedsNoPowerShellToClear) {
  // Only the tunnel's own sockets are marked here; the marks went with them,
  // so a mark the state kept from an earlier run is cleared at once.
  testutil::FakeSystem sys;
  EXPECT_TRUE(clearGamePriority(sys, *Context::Background()));
  // No command reached the system, so clearing succeeds here without running anything.
  EXPECT_TRUE(sys.ran.empty());
}

}  // namespace
}  // namespace velmo::desktop
