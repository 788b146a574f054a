// The socket tables and the process list against real sockets of real
// processes, in a network namespace of the test's own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/strings.h"
#include "procnet/procnet.h"
#include "testing/netns.h"
#include "testing/wait.h"

namespace velmo::procnet {
namespace {

using namespace std::chrono_literals;

AddrPort AP(std::string_view s) { return AddrPort::Parse(s).value(); }

// Owns a TCP connection over loopback (both ends), a connection closed by
// this side (left in time-wait), a UDP socket on every address and one on
// loopback; prints "ready" and waits.
constexpr const char* kHelper = R"(
import socket, sys, time
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', 7000)); l.listen(8)
c = socket.socket(); c.bind(('127.0.0.1', 41000)); c.connect(('127.0.0.1', 7000))
s, _ = l.accept()
t = socket.socket(); t.bind(('127.0.0.1', 41001)); t.connect(('127.0.0.1', 7000))
ts, _ = l.accept(); t.close(); ts.recv(1); ts.close()
u1 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u1.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
u1.bind(('0.0.0.0', 5000))
u2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u2.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
u2.bind(('127.0.0.1', 5000))
u3 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u3.bind(('127.0.0.1', 5001)); u3.connect(('127.0.0.1', 5000))
print('ready', flush=True)
time.sleep(60)
)";

class ProcnetNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
    auto ns = testing::Netns::Create(testing::UniqueName("pn"));
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
  }

  std::unique_ptr<testing::Process> StartHelper() {
    auto p = ns_->Start({"python3", "-c", kHelper});
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    (void)velmo::testing::WaitFor([&] { return (*p)->Output().find("ready") != std::string::npos; }, 60s, 50ms);
    EXPECT_NE((*p)->Output().find("ready"), std::string::npos) << (*p)->Output();
    return std::move(*p);
  }

  template <class T>
  T InNs(const std::function<T()>& fn) {
    T out{};
    auto r = ns_->Do([&] { out = fn(); });
    EXPECT_TRUE(r) << r.error().Text();
    return out;
  }

  std::unique_ptr<testing::Netns> ns_;
};

TEST_F(ProcnetNs, TablesListTheHelpersSocketsWithItsPid) {
  auto helper = StartHelper();
  ASSERT_TRUE(helper);
  auto pid = static_cast<std::uint32_t>(helper->Pid());

  auto tcp = InNs<std::vector<TCPRow>>(TCP);
  auto find = [&](AddrPort l, AddrPort r) -> const TCPRow* {
    for (const TCPRow& row : tcp)
      if (row.Local == l && row.Remote == r) return &row;
    return nullptr;
  };
  const TCPRow* out = find(AP("127.0.0.1:41000"), AP("127.0.0.1:7000"));
  const TCPRow* in = find(AP("127.0.0.1:7000"), AP("127.0.0.1:41000"));
  const TCPRow* tw = find(AP("127.0.0.1:41001"), AP("127.0.0.1:7000"));
  ASSERT_TRUE(out && in && tw);
  EXPECT_EQ(out->State, 5u);
  EXPECT_EQ(in->State, 5u);
  EXPECT_EQ(out->PID, pid);
  EXPECT_EQ(in->PID, pid);
  EXPECT_EQ(tw->State, kTimeWait);
  EXPECT_EQ(tw->PID, 0u);  // a time-wait socket has no owner
  for (const TCPRow& row : tcp) EXPECT_NE(row.State, kListen) << row.Local.ToString();

  auto udp = InNs<std::vector<UDPRow>>(UDP);
  std::vector<UDPRow> mine;
  for (const UDPRow& r : udp)
    if (r.Local.Port() == 5000) mine.push_back(r);
  ASSERT_EQ(mine.size(), 2u);
  for (const UDPRow& r : mine) EXPECT_EQ(r.PID, pid);
  EXPECT_TRUE(std::ranges::any_of(mine, [](const UDPRow& r) { return r.Local == AP("0.0.0.0:5000"); }));
  EXPECT_TRUE(std::ranges::any_of(mine, [](const UDPRow& r) { return r.Local == AP("127.0.0.1:5000"); }));

  // The process list and the image of the helper.
  Processes procs = Tree();
  EXPECT_EQ(procs.parents[pid], static_cast<std::uint32_t>(::getpid()));
  std::string path = ImagePath(pid);
  EXPECT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(procs.names[pid], ImageName(pid));
  EXPECT_TRUE(procs.names[pid].starts_with("python")) << procs.names[pid];
  // By command name: as it was started, through the python3 link.
  Processes started = CommandTree();
  EXPECT_EQ(started.names[pid], "python3");
  EXPECT_EQ(started.parents[pid], static_cast<std::uint32_t>(::getpid()));

  // Once the helper has ended, nothing is owned by it and its image is gone.
  ASSERT_TRUE(helper->Stop(SIGKILL, 5s));
  helper.reset();
  for (const TCPRow& r : InNs<std::vector<TCPRow>>(TCP)) EXPECT_NE(r.PID, pid);
  for (const UDPRow& r : InNs<std::vector<UDPRow>>(UDP)) EXPECT_NE(r.PID, pid);
  EXPECT_EQ(ImagePath(pid), "");
  EXPECT_EQ(ImageName(pid), "");
  EXPECT_FALSE(Tree().names.contains(pid));
}

TEST_F(ProcnetNs, ANewSocketOfAKnownProcessIsFound) {
  // The owner cache is filled by a first read; a socket made afterwards is
  // still found.
  auto first = InNs<std::vector<UDPRow>>(UDP);
  auto helper = StartHelper();
  ASSERT_TRUE(helper);
  auto udp = InNs<std::vector<UDPRow>>(UDP);
  auto pid = static_cast<std::uint32_t>(helper->Pid());
  EXPECT_TRUE(std::ranges::any_of(udp, [&](const UDPRow& r) { return r.PID == pid; }));
}

// One connection looked up alone, without the table: its owner from either
// end; a connection that is not there, a listener's port and a time-wait
// socket have none. Once the helper has put a new connection on the number
// of one it closed, the new one is found as well.
constexpr const char* kTCPSwapper = R"(
import os, signal, socket, time
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', 7100)); l.listen(8)
c = socket.socket(); c.bind(('127.0.0.1', 42000)); c.connect(('127.0.0.1', 7100))
s, _ = l.accept()
t = socket.socket(); t.bind(('127.0.0.1', 42001)); t.connect(('127.0.0.1', 7100))
ts, _ = l.accept(); t.close(); ts.recv(1); ts.close()
keep = []
def swap(*_):
    n = socket.socket(); n.bind(('127.0.0.1', 42002)); n.connect(('127.0.0.1', 7100))
    keep.append(l.accept()[0])
    fd = c.fileno(); os.dup2(n.fileno(), fd); n.close()
    keep.append(socket.socket(fileno=fd))
    print('swapped', flush=True)
signal.signal(signal.SIGUSR1, swap)
print('ready', flush=True)
while True: time.sleep(1)
)";

TEST_F(ProcnetNs, OneConnectionIsLookedUpAlone) {
  auto p = ns_->Start({"python3", "-c", kTCPSwapper});
  ASSERT_TRUE(p) << p.error().Text();
  auto& helper = *p;
  ASSERT_TRUE(testing::WaitFor([&] { return helper->Output().find("ready") != std::string::npos; }, 30s))
      << helper->Output();
  auto pid = static_cast<std::uint32_t>(helper->Pid());
  auto owner = [&](std::string_view l, std::string_view r) {
    return InNs<std::optional<std::uint32_t>>([&] { return TCPOwner(AP(l), AP(r)); });
  };
  EXPECT_EQ(owner("127.0.0.1:42000", "127.0.0.1:7100"), pid);
  EXPECT_EQ(owner("127.0.0.1:7100", "127.0.0.1:42000"), pid) << "the accepted end";
  EXPECT_EQ(owner("127.0.0.1:42009", "127.0.0.1:7100"), 0u) << "no such connection";
  EXPECT_EQ(owner("127.0.0.1:7100", "127.0.0.1:42009"), 0u) << "the listener is no connection";
  EXPECT_EQ(owner("127.0.0.1:42001", "127.0.0.1:7100"), 0u) << "time-wait";

  ASSERT_EQ(::kill(helper->Pid(), SIGUSR1), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return helper->Output().find("swapped") != std::string::npos; }, 30s))
      << helper->Output();
  EXPECT_EQ(owner("127.0.0.1:42002", "127.0.0.1:7100"), pid) << "on the number of a closed one";
}

// The UDP socket a datagram leaves from, looked up alone: bound to the
// address, to every address, or connected to the peer; none on a port no
// socket holds.
TEST_F(ProcnetNs, OneUDPSocketIsLookedUpAlone) {
  auto helper = StartHelper();
  ASSERT_TRUE(helper);
  auto pid = static_cast<std::uint32_t>(helper->Pid());
  auto owner = [&](std::string_view l, std::string_view r) {
    return InNs<std::optional<std::uint32_t>>([&] { return UDPOwner(AP(l), AP(r)); });
  };
  EXPECT_EQ(owner("127.0.0.1:5000", "127.0.0.1:9999"), pid);
  EXPECT_EQ(owner("127.0.0.2:5000", "127.0.0.1:9999"), pid) << "the socket on every address";
  EXPECT_EQ(owner("127.0.0.1:5001", "127.0.0.1:5000"), pid) << "the connected one";
  EXPECT_EQ(owner("127.0.0.1:5999", "127.0.0.1:9999"), 0u);
  ASSERT_TRUE(helper->Stop(SIGKILL, 5s));
  EXPECT_EQ(owner("127.0.0.1:5000", "127.0.0.1:9999"), 0u) << "gone with its process";
}

// Owns a UDP socket on 127.0.0.1:6001 and a pipe; on SIGUSR1 closes both
// and puts new sockets on the same descriptor numbers (127.0.0.1:6002 where
// the socket was, 127.0.0.1:6003 where the pipe was), then prints "swapped".
constexpr const char* kSwapper = R"(
import os, signal, socket, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 6001))
r, w = os.pipe()
keep = []
def swap(*_):
    for port, fd in ((6002, u.fileno()), (6003, r)):
        n = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); n.bind(('127.0.0.1', port))
        os.dup2(n.fileno(), fd); n.close()
        keep.append(socket.socket(fileno=fd))
    print('swapped', flush=True)
signal.signal(signal.SIGUSR1, swap)
print('ready', flush=True)
while True: time.sleep(1)
)";

TEST_F(ProcnetNs, ASocketOnAReusedDescriptorNumberIsFound) {
  auto p = ns_->Start({"python3", "-c", kSwapper});
  ASSERT_TRUE(p) << p.error().Text();
  auto& helper = *p;
  (void)velmo::testing::WaitFor([&] { return helper->Output().find("ready") != std::string::npos; }, 60s, 50ms);
  ASSERT_NE(helper->Output().find("ready"), std::string::npos) << helper->Output();
  auto pid = static_cast<std::uint32_t>(helper->Pid());
  auto owner = [&](std::uint16_t port) -> std::optional<std::uint32_t> {
    for (const UDPRow& r : InNs<std::vector<UDPRow>>(UDP))
      if (r.Local.Port() == port) return r.PID;
    return std::nullopt;
  };
  ASSERT_EQ(owner(6001), pid);  // the owners now know the old descriptors

  ASSERT_EQ(::kill(helper->Pid(), SIGUSR1), 0);
  (void)velmo::testing::WaitFor([&] { return helper->Output().find("swapped") != std::string::npos; }, 60s, 50ms);
  ASSERT_NE(helper->Output().find("swapped"), std::string::npos) << helper->Output();
  EXPECT_EQ(owner(6001), std::nullopt);
  // A number that held a listed socket, and one that held a pipe.
  EXPECT_EQ(owner(6002), pid);
  EXPECT_EQ(owner(6003), pid);
}

// Forks 40 processes that each own a UDP socket; prints "ready" once all do.
constexpr const char* kMany = R"(
import os, socket, time
for i in range(40):
    if os.fork() == 0:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))
        time.sleep(60); os._exit(0)
time.sleep(2)
print('ready', flush=True)
time.sleep(60)
)";

TEST_F(ProcnetNs, ANewSocketOfAProcessNotAmongTheRecentOwnersIsFound) {
  // The swapper's socket is found and it becomes a recent owner; forty new
  // processes with sockets of their own then push it off that list, so its
  // next new socket lies in a process the owner pass looks at last.
  auto p = ns_->Start({"python3", "-c", kSwapper});
  ASSERT_TRUE(p) << p.error().Text();
  auto& swapper = *p;
  (void)velmo::testing::WaitFor([&] { return swapper->Output().find("ready") != std::string::npos; }, 60s, 50ms);
  ASSERT_NE(swapper->Output().find("ready"), std::string::npos) << swapper->Output();
  auto pid = static_cast<std::uint32_t>(swapper->Pid());
  auto owner = [&](std::uint16_t port) -> std::optional<std::uint32_t> {
    for (const UDPRow& r : InNs<std::vector<UDPRow>>(UDP))
      if (r.Local.Port() == port) return r.PID;
    return std::nullopt;
  };
  ASSERT_EQ(owner(6001), pid);
  auto many = ns_->Start({"python3", "-c", kMany});
  ASSERT_TRUE(many) << many.error().Text();
  for (int i = 0; i < 200 && (*many)->Output().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_NE((*many)->Output().find("ready"), std::string::npos) << (*many)->Output();
  auto rows = InNs<std::vector<UDPRow>>(UDP);
  EXPECT_EQ(std::ranges::count_if(rows, [&](const UDPRow& r) { return r.PID != 0 && r.PID != pid; }), 40);

  ASSERT_EQ(::kill(swapper->Pid(), SIGUSR1), 0);
  (void)velmo::testing::WaitFor([&] { return swapper->Output().find("swapped") != std::string::npos; }, 60s, 50ms);
  ASSERT_NE(swapper->Output().find("swapped"), std::string::npos) << swapper->Output();
  EXPECT_EQ(owner(6002), pid);
  EXPECT_EQ(owner(6003), pid);
}

// Owns a UDP socket on 127.0.0.1:6101 and a child; on SIGUSR1 hands the
// socket to the child (SCM_RIGHTS) and then, by its argument: closes its
// own copy ("close"), ends ("exit"), or puts a new socket on 127.0.0.1:6102
// on the same descriptor number ("reuse"). Prints "ready CHILD" first, the
// child "taken" once it holds the socket, and the giver "given" when done.
constexpr const char* kGiver = R"(
import array, os, signal, socket, sys, time
mode = sys.argv[1]
a, b = socket.socketpair()
child = os.fork()
if child == 0:
    a.close()
    _, anc, _, _ = b.recvmsg(1, socket.CMSG_SPACE(4))
    fds = array.array('i'); fds.frombytes(anc[0][2][:4])
    kept = socket.socket(fileno=fds[0])
    print('taken', flush=True)
    time.sleep(60); os._exit(0)
b.close()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 6101))
keep = []
def give(*_):
    a.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [u.fileno()]))])
    if mode == 'exit':
        os._exit(0)
    fd = u.fileno()
    if mode == 'reuse':
        n = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); n.bind(('127.0.0.1', 6102))
        os.dup2(n.fileno(), fd); n.close(); u.detach()
        keep.append(socket.socket(fileno=fd))
    else:
        u.close()
    print('given', flush=True)
signal.signal(signal.SIGUSR1, give)
print(f'ready {child}', flush=True)
while True: time.sleep(1)
)";

// A socket handed to another process belongs to the one that holds it: the
// giver's claim in the cache does not outlive its copy, whether the giver
// closed it, ended, or holds another socket on the same number now.
TEST_F(ProcnetNs, ASocketHandedOnBelongsToItsNewHolder) {
  for (const char* mode : {"close", "exit", "reuse"}) {
    SCOPED_TRACE(mode);
    auto p = ns_->Start({"python3", "-c", kGiver, mode});
    ASSERT_TRUE(p) << p.error().Text();
    auto& giver = *p;
    ASSERT_TRUE(testing::WaitFor([&] { return giver->Output().find("ready ") != std::string::npos; }, 30s))
        << giver->Output();
    const std::string out = giver->Output();
    const std::size_t at = out.find("ready ") + 6;
    const auto child = static_cast<pid_t>(ParseUint(out.substr(at, out.find('\n', at) - at), INT32_MAX).value_or(0));
    ASSERT_GT(child, 0) << out;
    struct Reap {
      pid_t pid;
      ~Reap() { ::kill(pid, SIGKILL); }
    } reap{child};
    auto owner = [&](std::uint16_t port) {
      return InNs<std::optional<std::uint32_t>>([&] { return UDPOwner(AP(Cat("127.0.0.1:", port)), AP("127.0.0.1:9999")); });
    };
    const auto gpid = static_cast<std::uint32_t>(giver->Pid());
    ASSERT_EQ(owner(6101), gpid);  // cached now

    ASSERT_EQ(::kill(giver->Pid(), SIGUSR1), 0);
    const std::string done = std::string_view(mode) == "exit" ? "taken" : "given";
    ASSERT_TRUE(testing::WaitFor([&] {
      const std::string o = giver->Output();
      return o.find("taken") != std::string::npos && o.find(done) != std::string::npos;
    }, 30s)) << giver->Output();
    if (std::string_view(mode) == "exit") {
      ASSERT_TRUE(giver->Wait(30s));
    }
    EXPECT_EQ(owner(6101), static_cast<std::uint32_t>(child));
    if (std::string_view(mode) == "reuse") {
      EXPECT_EQ(owner(6102), gpid);
    }
    EXPECT_EQ(owner(6101), static_cast<std::uint32_t>(child)) << "asked again";
  }
}

TEST(Procnet, ImageOfTheTestItself) {
  std::string path = ImagePath(static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(path.ends_with("/procnet_test")) << path;
  EXPECT_EQ(ImageName(static_cast<std::uint32_t>(::getpid())), "procnet_test");
  EXPECT_EQ(ImagePath(0), "");
}

// Seen from the test's own namespace, the helper's sockets are only in the
// tables of every namespace, with their owner and a connected socket's peer.
TEST_F(ProcnetNs, AllNamespacesTablesReachIntoOtherNamespaces) {
  auto helper = StartHelper();
  ASSERT_TRUE(helper);
  auto pid = static_cast<std::uint32_t>(helper->Pid());
  auto connected = [&](const std::vector<UDPRow>& rows) {
    return std::ranges::any_of(rows, [&](const UDPRow& r) {
      return r.Local == AP("127.0.0.1:5001") && r.Remote == AP("127.0.0.1:5000") && r.PID == pid;
    });
  };
  auto ownsConnection = [&](const std::vector<TCPRow>& rows) {
    return std::ranges::any_of(rows, [&](const TCPRow& r) {
      return r.Local == AP("127.0.0.1:41000") && r.Remote == AP("127.0.0.1:7000") && r.PID == pid;
    });
  };
  EXPECT_TRUE(connected(UDPAllNamespaces()));
  EXPECT_TRUE(ownsConnection(TCPAllNamespaces()));
  EXPECT_FALSE(connected(UDP()));
  EXPECT_FALSE(ownsConnection(TCP()));
  // Asked for the helper's connections alone: from its namespace's table,
  // and only its own.
  std::vector<TCPRow> held = TCPHeldBy({pid});
  EXPECT_TRUE(ownsConnection(held));
  EXPECT_TRUE(std::ranges::all_of(held, [&](const TCPRow& r) { return r.PID == pid && r.State == kEstablished; }));
  EXPECT_FALSE(ownsConnection(TCPHeldBy({static_cast<std::uint32_t>(::getpid())})));
  // Inside the namespace the plain table has the peer too.
  EXPECT_TRUE(connected(InNs<std::vector<UDPRow>>(UDP)));
}

}  // namespace
}  // namespace velmo::procnet
