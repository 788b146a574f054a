#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/priority.h"

namespace velmo::desktop {
namespace {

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
  EXPECT_EQ(::bind(rx.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx.fd, reinterpret_cast<sockaddr*>(&a), &len);
  int on = 1;
  ::setsockopt(rx.fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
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
  EXPECT_EQ(tosSeen(game), 46 << 2);
  EXPECT_EQ(tosSeen(other), 0);
  int prio = 0;
  socklen_t len = sizeof prio;
  ASSERT_EQ(::getsockopt(game.fd, SOL_SOCKET, SO_PRIORITY, &prio, &len), 0);
  EXPECT_EQ(prio, 6);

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

  EXPECT_FALSE(markGameSocket(-1));
}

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
    stop = true;
    t.join();
    GTEST_SKIP() << "no right to raise the priority here";
  }
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), -10);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())), -10);
  r.undo();
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), *before);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())), *before);
  stop = true;
  t.join();
}

}  // namespace
}  // namespace velmo::desktop
