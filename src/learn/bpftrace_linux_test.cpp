// The kernel trace against real processes in a network namespace of the
// test's own: a program sends UDP (connected and not) and TCP to servers
// there; every packet comes with its process, endpoints and size.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "learn/bpftrace_linux.h"
#include "learn/polltrace_linux.h"
#include "learn/programs.h"
#include "learn/trace.h"
#include "learn/trace_fallback.h"
#include "learn/system.h"
#include "learn/watch.h"
#include "base/procfile_linux.h"
#include "testing/cgroup.h"
#include "testing/netns.h"
#include "testing/wait.h"

namespace velmo::learn {
namespace {

using namespace std::chrono_literals;
using velmo::testing::Netns;
using velmo::testing::UniqueName;

TEST(CgroupRoot, FromTheMountTable) {
  const char* hybrid =
      "24 30 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
      "30 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "35 24 0:30 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
      "36 35 0:31 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
      "37 35 0:32 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
  EXPECT_EQ(CgroupRoot(hybrid), "/sys/fs/cgroup/unified");
  // A cgroup namespace's view of a subtree is not the root; a blank in the path is escaped.
  EXPECT_EQ(CgroupRoot("40 1 0:31 /user.slice /mnt/sub rw - cgroup2 cgroup2 rw\n"
                       "41 1 0:31 / /mnt/my\\040root rw - cgroup2 cgroup2 rw\n"),
            "/mnt/my root");
  EXPECT_EQ(CgroupRoot("37 35 0:32 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"), "");
}

TEST(CgroupRoot, AProcesssGroupAndTheOutermostOfMany) {
  struct {
    const char* text;
    const char* path;
  } cases[] = {
      {"0::/user.slice/app-game.scope\n", "/user.slice/app-game.scope"},
      {"12:pids:/x\n1:name=systemd:/y\n0::/\n", "/"},
      {"12:pids:/x\n", ""},                  // cgroup v1 only
      {"0::/a/../b\n", ""},                  // not safe to open below the root
      {"0::a\n", ""},
      {"0::/gone (deleted)\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CgroupOf(c.text), c.path) << c.text;
  EXPECT_EQ(Outermost({"/a/b", "/a-x", "/a", "/c/d", "/a/b/c", "/c/d"}),
            (std::vector<std::string>{"/a", "/a-x", "/c/d"}));
  EXPECT_EQ(Outermost({"/a", "/"}), std::vector<std::string>{"/"});
}

constexpr const char* kServers = R"(
import socket, threading, sys
def udp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("198.18.9.1", port))
    while True: s.recv(4096)
def tcp():
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("198.18.9.1", 7443)); l.listen(8)
    while True:
        c, _ = l.accept()
        threading.Thread(target=lambda c=c: [c.recv(65536) for _ in iter(int, 1)], daemon=True).start()
for p in (7100, 7101): threading.Thread(target=udp, args=(p,), daemon=True).start()
print("up", flush=True)
tcp()
)";

// 5 datagrams of 100 bytes on a connected socket, 5 of 200 by sendto, and
// 3000 bytes over TCP, then it says its TCP port and waits.
constexpr const char* kClient = R"(
import socket, time
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); c.connect(("198.18.9.1", 7100))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
t = socket.create_connection(("198.18.9.1", 7443))
for _ in range(5):
    c.send(b"a" * 100); u.sendto(b"b" * 200, ("198.18.9.1", 7101)); time.sleep(0.01)
t.sendall(b"c" * 3000)
time.sleep(0.3)
print("done", t.getsockname()[1], flush=True)
time.sleep(30)
)";

// Processes that hold the number of IPv4 sockets the argument gives, each
// child up to 18,000 (within a process's usual limit); each says "held".
constexpr const char* kHog = R"(
import ctypes, os, resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
each = min(18000, hard - 100)
n = int(sys.argv[1])
for i in range((n + each - 1) // each):
    if os.fork() == 0:
        ctypes.CDLL(None).prctl(1, 9)  # ends with its parent
        keep = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(min(each, n - i * each))]
        print("held", flush=True); time.sleep(120); os._exit(0)
print("started", (n + each - 1) // each, flush=True)
time.sleep(120)
)";

// The programs here are written for the servers' address 198.18.9.1 and a
// client's own 198.18.9.2. The trace sees the packets of every namespace,
// those of a second copy of these tests among them, so each run puts two
// addresses of its own in their place (Start), picked by its process id.
class BpfTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
    const auto n = static_cast<std::uint32_t>(::getpid()) % 65534 + 1;
    srv_ = IPAddr::V4(198, 18, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n));
    own_ = IPAddr::V4(198, 19, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n));
    dir_ = std::filesystem::temp_directory_path() / UniqueName("bpf");
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    auto ns = Netns::Create(UniqueName("bpf"));
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
    ASSERT_TRUE(RunOk({"ip", "addr", "add", "198.18.9.1/32", "dev", "lo"}));
  }
  // The text with this run's addresses in place of the written ones.
  std::string Ours(std::string text) const {
    for (auto [written, ours] : {std::pair{"198.18.9.1", srv_}, std::pair{"198.18.9.2", own_}})
      for (std::size_t at = 0; (at = text.find(written, at)) != std::string::npos;) {
        std::string o = ours.ToString();
        text.replace(at, std::strlen(written), o);
        at += o.size();
      }
    return text;
  }
  std::vector<std::string> Ours(std::vector<std::string> argv) const {
    for (std::string& a : argv) a = Ours(std::move(a));
    return argv;
  }
  Result<std::unique_ptr<velmo::testing::Process>> Start(const std::vector<std::string>& argv) {
    return ns_->Start(Ours(argv));
  }
  Result<std::string> RunOk(const std::vector<std::string>& argv) { return ns_->RunOk(Ours(argv)); }
  void TearDown() override {
    SetTraceSource(nullptr);
    ns_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Starts p (with args) and waits until it printed word.
  std::unique_ptr<velmo::testing::Process> StartUntil(const char* code, const char* word,
                                                      const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"python3", "-c", code};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Start(argv);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    EXPECT_TRUE(velmo::testing::WaitFor([&] { return (*p)->Output().find(word) != std::string::npos; }, 30s))
        << (*p)->Output();
    return std::move(*p);
  }
  // A session of the learn slot that keeps the packets to or from the
  // servers' address.
  Result<std::unique_ptr<traceSession>> Collect(std::vector<packet>& got, std::mutex& mu) {
    return startSession(learnSlot, [&](packet p) {
      if (p.daddr != srv_ && p.saddr != srv_) return;
      std::lock_guard l(mu);
      got.push_back(p);
    });
  }
  // Processes that hold n IPv4 sockets open among them (18,000 each, within
  // a process's usual limit), once they all do.
  std::unique_ptr<velmo::testing::Process> Hog(int n) {
    auto hog = StartUntil(kHog, "started", {Cat(n)});
    if (!hog) return nullptr;
    std::string out = hog->Output();
    auto children = ParseUint(Fields(std::string_view(out).substr(out.find("started") + 7))[0]).value_or(0);
    EXPECT_TRUE(velmo::testing::WaitFor(
        [&] {
          std::string o = hog->Output();
          std::size_t held = 0;
          for (auto at = o.find("held"); at != std::string::npos; at = o.find("held", at + 1)) ++held;
          return held >= children;
        },
        120s))
        << hog->Output();
    return hog;
  }
  IPAddr srv_, own_;  // this run's servers' and client's addresses
  std::filesystem::path dir_;
  std::unique_ptr<Netns> ns_;
};

// The servers' sockets made after the trace began, or before it (named by
// the walk over the open files; the accepted ones after their listener).
class BpfTraceEvery : public BpfTrace, public ::testing::WithParamInterface<bool> {};

TEST_P(BpfTraceEvery, EveryPacketWithItsProcessEndpointsAndSize) {
  const bool serversFirst = GetParam();
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  std::unique_ptr<velmo::testing::Process> servers;
  if (serversFirst) servers = StartUntil(kServers, "up");
  std::mutex mu;
  std::vector<packet> got;
  auto s = Collect(got, mu);
  ASSERT_TRUE(s) << s.error().Text();
  if (!serversFirst) servers = StartUntil(kServers, "up");
  auto client = StartUntil(kClient, "done");
  ASSERT_TRUE(servers && client);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  EXPECT_TRUE((*s)->countsBytes());
  auto cpid = static_cast<std::uint32_t>(client->Pid()), spid = static_cast<std::uint32_t>(servers->Pid());

  struct Sum {
    int packets = 0;
    std::uint64_t bytes = 0;
  };
  std::map<std::string, Sum> by;  // pid kind/proto/port/direction
  std::lock_guard l(mu);
  for (const packet& p : got) {
    if (p.pid != cpid && p.pid != spid) continue;  // another program's, or a handshake's (below)
    std::string who = p.pid == cpid ? "client" : "server";
    std::uint16_t port = p.dport;
    if (p.daddr != srv_) port = p.sport;  // the server's side
    Sum& x = by[Cat(who, "/", p.proto, "/", port, p.recv ? "/in" : "/out")];
    x.packets += static_cast<int>(p.count);
    x.bytes += p.size;
  }
  std::string all;
  for (const auto& [k, v] : by) all += Cat(k, "=", v.packets, ":", v.bytes, " ");
  // Sizes are what the datagrams and segments carry, without the IP, UDP
  // or TCP headers (with options) around them.
  EXPECT_EQ(by["client/udp/7100/out"].packets, 5) << all;
  EXPECT_EQ(by["client/udp/7100/out"].bytes, 5u * 100) << all;
  EXPECT_EQ(by["client/udp/7101/out"].packets, 5) << all;  // unconnected
  EXPECT_EQ(by["client/udp/7101/out"].bytes, 5u * 200) << all;
  EXPECT_EQ(by["server/udp/7100/in"].packets, 5) << all;
  EXPECT_EQ(by["server/udp/7101/in"].bytes, 5u * 200) << all;
  // TCP: the data, and the handshake's packets that carry none.
  EXPECT_EQ(by["client/tcp/7443/out"].bytes, 3000u) << all;
  EXPECT_GE(by["client/tcp/7443/out"].packets, 3) << all;
  EXPECT_EQ(by["server/tcp/7443/in"].bytes, 3000u) << all;  // the accepted socket's
  // Only a handshake's packets of the accepted connection may stay without
  // a process: the listener answered them. (Other programs of this machine
  // may use the same addresses in namespaces of their own: the client's
  // connection is told by its port.)
  std::string out = client->Output();
  auto port = ParseUint(Fields(std::string_view(out).substr(out.find("done") + 4))[0], 65535).value_or(0);
  ASSERT_NE(port, 0u) << out;
  for (const packet& p : got)
    if (p.pid != cpid && p.pid != spid && (p.sport == port || p.dport == port)) {
      EXPECT_EQ(p.size, 0u) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, BpfTraceEvery, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "StartedBefore" : "StartedAfter"; });

// A UDP echo on 7200 and a TCP sink on 7444, the sink on "::" taking IPv4
// too (its accepted sockets are IPv6 ones with v4-mapped addresses).
constexpr const char* kEchoServers = R"(
import socket, threading
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("198.18.9.1", 7200))
    while True:
        d, a = s.recvfrom(4096); s.sendto(d, a)
def serve(c):
    while c.recv(65536): pass
l = socket.socket(socket.AF_INET6); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0); l.bind(("::", 7444)); l.listen(8)
threading.Thread(target=udp, daemon=True).start()
print("up", flush=True)
while True:
    c, _ = l.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// What a process that uses the sockets of another sends: 50 datagrams of
// 100 bytes on a connected UDP socket (each echoed back to it) and 20000
// bytes over TCP. It prints its process id first.
constexpr const char* kUse = R"(
def use(u, t):
    print("pid", os.getpid(), flush=True)
    for _ in range(50):
        u.send(b"a" * 100); time.sleep(0.002)
    t.sendall(b"b" * 20000)
    time.sleep(0.3); print("done", flush=True); time.sleep(5)
)";
constexpr const char* kMake = R"(
import os, socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.9.1", 7200))
t = socket.create_connection(("198.18.9.1", 7444))
u.send(b"m" * 10); u.recv(100)  # the maker's own datagram, and its echo
)";

struct Handed {
  const char* name;
  const char* maker;     // after kMake and kUse
  const char* receiver;  // a program of its own, started first; or none
};
const Handed kHanded[] = {
    {"AChildForkedAfterConnect", "if os.fork() == 0: use(u, t)\ntime.sleep(5)\n", nullptr},
    {"AParentThatForksAndEnds", "if os.fork() != 0: os._exit(0)\ntime.sleep(0.3)\nuse(u, t)\n", nullptr},
    {"AnotherProgramHandedTheSockets",
     "h = socket.socket(socket.AF_UNIX); h.connect(sys.argv[1])\n"
     "socket.send_fds(h, [b'x'], [u.fileno(), t.fileno()]); u.close(); t.close()\ntime.sleep(5)\n",
     "import os, socket, sys, time\n"
     "l = socket.socket(socket.AF_UNIX); l.bind(sys.argv[1]); l.listen(1); print('listening', flush=True)\n"
     "c, _ = l.accept(); _, fds, _, _ = socket.recv_fds(c, 16, 2)\n"
     "use(socket.socket(fileno=fds[0]), socket.socket(fileno=fds[1]))\n"},
};

class BpfTraceHanded : public BpfTrace, public ::testing::WithParamInterface<Handed> {};

// Every packet goes to the process that sends it, and a received one to the
// process that uses the socket, not to the one that made the socket.
TEST_P(BpfTraceHanded, EachPacketIsChargedToTheProcessThatUsesTheSocket) {
  const Handed& c = GetParam();
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto servers = StartUntil(kEchoServers, "up");
  ASSERT_TRUE(servers);
  std::mutex mu;
  struct Sum {
    std::uint64_t packets = 0, bytes = 0;
  };
  std::map<std::string, Sum> by;  // pid/proto/direction
  auto s = startSession(learnSlot, [&](packet p) {
    bool out = p.daddr == srv_ && (p.dport == 7200 || p.dport == 7444);
    bool in = p.saddr == srv_ && (p.sport == 7200 || p.sport == 7444);
    if (!out && !in) return;
    std::lock_guard l(mu);
    Sum& x = by[Cat(p.pid, "/", p.proto, out ? "/out" : "/in")];
    x.packets += p.count;
    x.bytes += p.size;
  });
  ASSERT_TRUE(s) << s.error().Text();
  std::string path = (dir_ / "hand").string();
  std::unique_ptr<velmo::testing::Process> receiver, maker;
  if (c.receiver) {
    auto r = Start({"python3", "-c", Cat(kUse, c.receiver), path});
    ASSERT_TRUE(r) << r.error().Text();
    receiver = std::move(*r);
    ASSERT_TRUE(velmo::testing::WaitFor([&] { return receiver->Output().find("listening") != std::string::npos; }, 30s))
        << receiver->Output();
  }
  auto m = Start({"python3", "-c", Cat(kMake, kUse, c.maker), path});
  ASSERT_TRUE(m) << m.error().Text();
  maker = std::move(*m);
  velmo::testing::Process& user = receiver ? *receiver : *maker;
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return user.Output().find("done") != std::string::npos; }, 30s))
      << user.Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  std::string out = user.Output();
  auto at = out.find("pid ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string pid = Cat(ParseUint(Fields(std::string_view(out).substr(at + 4))[0]).value_or(0));
  std::string makerPid = Cat(maker->Pid());
  ASSERT_NE(pid, makerPid);

  std::lock_guard l(mu);
  std::string all;
  for (const auto& [k, v] : by) all += Cat(k, "=", v.packets, ":", v.bytes, " ");
  EXPECT_EQ(by[pid + "/udp/out"].packets, 50u) << all;
  EXPECT_EQ(by[pid + "/udp/out"].bytes, 5000u) << all;
  EXPECT_EQ(by[pid + "/udp/in"].bytes, 5000u) << all;  // the echoes
  EXPECT_EQ(by[pid + "/tcp/out"].bytes, 20000u) << all;
  EXPECT_EQ(by[makerPid + "/udp/out"].bytes, 10u) << all;  // its own datagram
  EXPECT_EQ(by[makerPid + "/udp/in"].bytes, 10u) << all;
  // The maker's TCP packets are the handshake's, which carry nothing.
  EXPECT_EQ(by[makerPid + "/tcp/out"].bytes, 0u) << all;
}

INSTANTIATE_TEST_SUITE_P(Sockets, BpfTraceHanded, ::testing::ValuesIn(kHanded),
                         [](const auto& p) { return std::string(p.param.name); });

// IPv6 sockets to v4-mapped addresses made before the trace began, both
// ends (the listener's on "::" and the one it accepted), and a connection
// that listener accepts afterwards: their IPv4 packets come with their
// processes.
constexpr const char* kMapped = R"(
import os, socket, sys, time
t = socket.socket(socket.AF_INET6); t.connect(("::ffff:198.18.9.1", 7444))
u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); u.connect(("::ffff:198.18.9.1", 7200))
print("connected", flush=True)
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
for _ in range(5):
    u.send(b"a" * 100); time.sleep(0.01)
t.sendall(b"c" * 5000)
t2 = socket.create_connection(("198.18.9.1", 7444)); t2.sendall(b"d" * 3000)
time.sleep(0.3); print("done", flush=True); time.sleep(5)
)";

TEST_F(BpfTrace, DualStackSocketsOpenBeforeTheTrace) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto servers = StartUntil(kEchoServers, "up");
  auto go = dir_ / "go";
  auto started = Start({"python3", "-c", kMapped, go.string()});
  ASSERT_TRUE(servers && started);
  auto client = std::move(*started);
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return client->Output().find("connected") != std::string::npos; }, 30s))
      << client->Output();
  std::mutex mu;
  std::map<std::string, std::uint64_t> bytes;  // pid/proto/direction
  auto s = startSession(learnSlot, [&](packet p) {
    bool out = p.daddr == srv_ && (p.dport == 7200 || p.dport == 7444);
    bool in = p.saddr == srv_ && (p.sport == 7200 || p.sport == 7444);
    if (!out && !in) return;
    std::lock_guard l(mu);
    bytes[Cat(p.pid, "/", p.proto, p.recv ? "/in" : "/out")] += p.size;
  });
  ASSERT_TRUE(s) << s.error().Text();
  std::ofstream(go.string()).put('1');
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return client->Output().find("done") != std::string::npos; }, 30s))
      << client->Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  std::string cpid = Cat(client->Pid()), spid = Cat(servers->Pid());
  std::lock_guard l(mu);
  std::string all;
  for (const auto& [k, v] : bytes) all += Cat(k, "=", v, " ");
  EXPECT_EQ(bytes[cpid + "/tcp/out"], 8000u) << all;
  EXPECT_EQ(bytes[cpid + "/udp/out"], 500u) << all;
  EXPECT_EQ(bytes[cpid + "/udp/in"], 500u) << all;
  // The server's side: the socket accepted before, and the one after.
  EXPECT_EQ(bytes[spid + "/tcp/in"], 8000u) << all;
}

// The BPF links this process holds (nothing of a trace is pinned, so its
// links are its process's descriptors: another program's trace is none of
// them); whether an outgoing-packet program was attached by a link that
// came after `before`.
std::set<std::uint32_t> Links() {
  std::set<std::uint32_t> ids;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo", ec)) {
    std::string info = ReadProcFile(fd.path().c_str(), 1u << 16);
    if (auto at = info.find("\nlink_id:"); at != std::string::npos)
      if (auto id = ParseUint(TrimSpace(Split(std::string_view(info).substr(at + 9), '\n')[0]), UINT32_MAX))
        ids.insert(static_cast<std::uint32_t>(*id));
  }
  return ids;
}
bool EgressAttachedSince(const std::set<std::uint32_t>& before) {
  for (std::uint32_t id : Links()) {
    if (before.count(id)) continue;
    int fd = bpf_link_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_link_info link{};
    __u32 len = sizeof link;
    bool egress = false;
    if (bpf_obj_get_info_by_fd(fd, &link, &len) == 0) {
      int prog = bpf_prog_get_fd_by_id(link.prog_id);
      bpf_prog_info info{};
      __u32 plen = sizeof info;
      // On the root, or on the watched processes' cgroups.
      egress = prog >= 0 && bpf_obj_get_info_by_fd(prog, &info, &plen) == 0 &&
               (std::string_view(info.name) == "egress" || std::string_view(info.name) == "egress_scoped");
      if (prog >= 0) ::close(prog);
    }
    ::close(fd);
    if (egress) return true;
  }
  return false;
}

// A named program that starts a child once the trace runs (the file named by
// its argument exists); the child sends 50 datagrams after the watch's next
// tick. The watch follows it from the kernel's word that it started, and
// counts every one.
constexpr const char* kLateChild = R"(
import os, subprocess, sys, time
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
time.sleep(1.2)
subprocess.run([sys.executable, "-c", '''
import socket, time
time.sleep(1.2)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.9.1", 7100))
for _ in range(50):
    u.send(b"a" * 10); time.sleep(0.005)
'''])
print("done", flush=True)
time.sleep(30)
)";

TEST_F(BpfTrace, AWatchFollowsAChildStartedDuringIt) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  SetSystem(nullptr);
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  const std::string name = UniqueName("parent");  // of this run: the watch finds programs by name
  auto exe = dir_ / name;
  std::filesystem::create_symlink("/usr/bin/python3", exe);
  auto go = dir_ / "go";
  auto parent = Start({exe.string(), "-c", kLateChild, go.string()});
  ASSERT_TRUE(parent) << parent.error().Text();
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return Running(name); }, 30s));
  // The parent goes on once the watch's trace runs (its programs are
  // attached), however long the start takes.
  std::set<std::uint32_t> links = Links();
  std::thread starter([&] {
    velmo::testing::WaitFor([&] { return EgressAttachedSince(links); }, 60s);
    std::ofstream(go.string()).put('1');
  });
  auto r = WatchAny(Context::Background(), {name}, 5s);
  starter.join();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_NE((*parent)->Output().find("done"), std::string::npos) << (*parent)->Output();
  std::map<std::string, std::int64_t> got;
  for (const auto& f : *r) got[Cat(f.Addr, "/", f.Proto)] = f.Packets;
  EXPECT_EQ(got[Cat(srv_, ":7100/udp")], 50) << ::testing::PrintToString(got);
}

// A watch names the sockets open at its start for the watched program
// alone: with more sockets open elsewhere than the kernel keeps names for,
// the watched program's own socket, opened before the watch, still comes
// with its process.
TEST_F(BpfTrace, AWatchNamesTheWatchedProgramsOpenSocketsWhateverElseIsOpen) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  SetSystem(nullptr);
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  const std::string name = UniqueName("early");  // of this run: the watch finds programs by name
  auto exe = dir_ / name;
  std::filesystem::create_symlink("/usr/bin/python3", exe);
  auto go = dir_ / "go";
  auto game = Start({exe.string(), "-c", R"(
import os, socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.9.1", 7100))
print("open", flush=True)
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
for _ in range(20):
    u.send(b"e"); time.sleep(0.01)
print("done", flush=True)
time.sleep(60)
)", go.string()});
  ASSERT_TRUE(game) << game.error().Text();
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return (*game)->Output().find("open") != std::string::npos; }, 30s));
  // 72,000 sockets of other processes, opened after the watched one's.
  auto hog = Hog(72000);
  ASSERT_TRUE(hog);
  std::set<std::uint32_t> links = Links();
  std::thread starter([&] {
    velmo::testing::WaitFor([&] { return EgressAttachedSince(links); }, 60s);
    std::ofstream(go.string()).put('1');
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<std::int64_t> seen{0};
  auto r = WatchAny(ctx, {name}, 60s, [&](const std::vector<Found>& rows) {
    for (const Found& f : rows)
      if (f.Addr == AddrPort(srv_, 7100)) seen = f.Packets;
    if (seen >= 20) cancel();
  });
  starter.join();
  EXPECT_EQ(seen.load(), 20) << (r ? "the window ran out" : r.error().Text()) << "; " << (*game)->Output();
}

// Narrowed to the client, the trace leaves the servers' packets out in the
// kernel and still gives every packet of the client.
TEST_F(BpfTrace, NarrowedToTheWatchedProcesses) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  auto spid = static_cast<std::uint32_t>(servers->Pid());
  std::mutex mu;
  std::vector<packet> got;
  auto s = Collect(got, mu);
  ASSERT_TRUE(s) << s.error().Text();
  (*s)->narrow({4000000});  // nobody's: the servers are left out from now on
  // The client sends once the trace is narrowed to it.
  auto go = dir_ / "go";
  auto client = Start(
      {"python3", "-c", Cat("import os, sys, time\nwhile not os.path.exists(sys.argv[1]): time.sleep(0.01)\n", kClient),
       go.string()});
  ASSERT_TRUE(client) << client.error().Text();
  auto cpid = static_cast<std::uint32_t>((*client)->Pid());
  (*s)->narrow({4000000, cpid});
  std::ofstream(go.string()).put('1');
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return (*client)->Output().find("done") != std::string::npos; }, 60s))
      << (*client)->Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  std::lock_guard l(mu);
  int sends = 0;
  for (const packet& p : got) {
    EXPECT_NE(p.pid, spid) << p.proto << " " << p.sport << "->" << p.dport;
    if (p.pid == cpid && p.proto == "udp" && !p.recv) sends += static_cast<int>(p.count);
  }
  EXPECT_EQ(sends, 10);
}

// The programs attached right at a cgroup for a hook, and of each the
// maps it uses: the trace's own share its maps.
std::vector<std::pair<std::string, std::set<__u32>>> AttachedAt(int cgroup, bpf_attach_type hook) {
  __u32 ids[64], n = 64, flags = 0;
  std::vector<std::pair<std::string, std::set<__u32>>> out;
  if (bpf_prog_query(cgroup, hook, 0, &flags, ids, &n) != 0) return out;
  for (__u32 i = 0; i < n; ++i) {
    int fd = bpf_prog_get_fd_by_id(ids[i]);
    if (fd < 0) continue;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    __u32 maps[64];
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && info.nr_map_ids <= 64) {
      __u32 count = info.nr_map_ids;
      info = {};
      info.nr_map_ids = count;
      info.map_ids = reinterpret_cast<__u64>(maps);
      len = sizeof info;
      if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) out.emplace_back(info.name, std::set<__u32>(maps, maps + count));
    }
    ::close(fd);
  }
  return out;
}

// Watched programs in cgroups of their own: the trace's packet programs
// move from the root onto those cgroups, so the traffic of programs in
// other cgroups never enters them, and the watched one's is counted whole;
// watching a process in the root itself moves them back.
TEST_F(BpfTrace, NarrowedToProgramsInCgroupsOfTheirOwnTheOthersTrafficNeverEntersIt) {
  std::string tree = CgroupRoot(ReadProcFile("/proc/self/mountinfo", 1u << 20));
  auto mine = velmo::testing::Cgroup::Create(tree, UniqueName("velmo-w"));
  if (!mine) GTEST_SKIP() << mine.error().Text();
  auto others = velmo::testing::Cgroup::Create(tree, UniqueName("velmo-o"));
  ASSERT_TRUE(others) << others.error().Text();
  int rootFd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int mineFd = ::open(Cat(tree, (*mine)->Path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  ASSERT_GE(mineFd, 0);

  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  auto spid = static_cast<std::uint32_t>(servers->Pid());
  auto go = dir_ / "go";
  std::string wait = "import os, sys, time\nwhile not os.path.exists(sys.argv[1]): time.sleep(0.01)\n";
  auto client = Start({"python3", "-c", Cat(wait, kClient), go.string()});
  ASSERT_TRUE(client) << client.error().Text();
  auto other = Start({"python3", "-c",
                           Cat(wait, "import socket\nu = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                     "for _ in range(2000): u.sendto(b'x' * 40, ('198.18.9.1', 7101))\n"
                                     "print('done', flush=True)\ntime.sleep(30)\n"),
                           go.string()});
  ASSERT_TRUE(other) << other.error().Text();
  auto cpid = static_cast<std::uint32_t>((*client)->Pid()), opid = static_cast<std::uint32_t>((*other)->Pid());
  ASSERT_TRUE((*mine)->Add(static_cast<pid_t>(cpid)));
  ASSERT_TRUE((*others)->Add(static_cast<pid_t>(opid)));

  std::mutex mu;
  std::vector<packet> got;
  auto s = Collect(got, mu);
  ASSERT_TRUE(s) << s.error().Text();
  // Which programs at the root are the trace's: those that share the maps
  // of the one on the watched program's cgroup.
  auto oursAt = [&](int cgroup, bpf_attach_type hook, const std::set<__u32>& maps) {
    std::vector<std::string> names;
    for (const auto& [name, used] : AttachedAt(cgroup, hook))
      for (__u32 m : used)
        if (maps.count(m)) {
          names.push_back(name);
          break;
        }
    return names;
  };
  (*s)->narrow({cpid});
  auto onMine = AttachedAt(mineFd, BPF_CGROUP_INET_EGRESS);
  ASSERT_EQ(onMine.size(), 1u) << ReadProcFile(Cat("/proc/", cpid, "/cgroup").c_str(), 1u << 16);
  EXPECT_EQ(onMine[0].first, "egress_scoped");
  std::set<__u32> maps = onMine[0].second;
  EXPECT_EQ(AttachedAt(mineFd, BPF_CGROUP_INET_INGRESS).size(), 1u);
  EXPECT_TRUE(oursAt(rootFd, BPF_CGROUP_INET_EGRESS, maps).empty());
  EXPECT_TRUE(oursAt(rootFd, BPF_CGROUP_INET_INGRESS, maps).empty());
  // The other programs' unconnected datagrams run none of the trace's hooks either.
  EXPECT_TRUE(oursAt(rootFd, BPF_CGROUP_UDP4_SENDMSG, maps).empty());
  EXPECT_TRUE(oursAt(rootFd, BPF_CGROUP_UDP4_RECVMSG, maps).empty());
  EXPECT_EQ(oursAt(mineFd, BPF_CGROUP_UDP4_SENDMSG, maps), std::vector<std::string>{"sendmsg4"});

  std::ofstream(go.string()).put('1');
  for (auto* p : {client->get(), other->get()})
    ASSERT_TRUE(velmo::testing::WaitFor([&] { return p->Output().find("done") != std::string::npos; }, 60s))
        << p->Output();
  // A process of the root itself: every packet again.
  (*s)->narrow({cpid, spid});
  EXPECT_EQ(oursAt(rootFd, BPF_CGROUP_INET_EGRESS, maps), std::vector<std::string>{"egress"});
  EXPECT_EQ(oursAt(rootFd, BPF_CGROUP_INET_INGRESS, maps), std::vector<std::string>{"ingress"});
  EXPECT_EQ(oursAt(rootFd, BPF_CGROUP_UDP4_SENDMSG, maps), std::vector<std::string>{"sendmsg4"});
  EXPECT_TRUE(AttachedAt(mineFd, BPF_CGROUP_INET_EGRESS).empty());
  EXPECT_TRUE(AttachedAt(mineFd, BPF_CGROUP_UDP4_SENDMSG).empty());
  // None of the watched running: no packet program anywhere.
  (*s)->narrow({4000000});
  EXPECT_TRUE(oursAt(rootFd, BPF_CGROUP_INET_EGRESS, maps).empty());
  EXPECT_TRUE(oursAt(rootFd, BPF_CGROUP_UDP4_SENDMSG, maps).empty());
  (*s)->narrow({cpid, spid});
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  ::close(rootFd);
  ::close(mineFd);
  std::lock_guard l(mu);
  int sends = 0;
  for (const packet& p : got) {
    EXPECT_NE(p.pid, opid) << p.proto << " " << p.sport << "->" << p.dport;
    if (p.pid == cpid && p.proto == "udp" && !p.recv) sends += static_cast<int>(p.count);
  }
  EXPECT_EQ(sends, 10);
}

// A program of the test's own on a cgroup's egress hook, attached alone
// (not among many), so that the hook takes no other program.
class Refusing {
 public:
  explicit Refusing(int cgroup) : cgroup_(cgroup) {
    const bpf_insn allow[] = {
        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .src_reg = 0, .off = 0, .imm = 1},
        {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
    };
    prog_ = bpf_prog_load(BPF_PROG_TYPE_CGROUP_SKB, "refusing", "GPL", allow, 2, nullptr);
    ok_ = prog_ >= 0 && bpf_prog_attach(prog_, cgroup_, BPF_CGROUP_INET_EGRESS, 0) == 0;
  }
  ~Refusing() {
    if (ok_) (void)bpf_prog_detach2(prog_, cgroup_, BPF_CGROUP_INET_EGRESS);
    if (prog_ >= 0) ::close(prog_);
  }
  bool ok() const { return ok_; }

 private:
  int cgroup_, prog_ = -1;
  bool ok_ = false;
};

// A watched program that moves to another cgroup during a watch: what it
// sends there is counted, whether the trace's programs follow it there or,
// where that cgroup's hook takes no other program, count on the root again.
class BpfTraceMoved : public BpfTrace, public ::testing::WithParamInterface<bool> {};

TEST_P(BpfTraceMoved, AWatchedProgramMovedToAnotherCgroupIsCountedThere) {
  const bool refusing = GetParam();
  std::string tree = CgroupRoot(ReadProcFile("/proc/self/mountinfo", 1u << 20));
  auto first = velmo::testing::Cgroup::Create(tree, UniqueName("velmo-a"));
  if (!first) GTEST_SKIP() << first.error().Text();
  auto second = velmo::testing::Cgroup::Create(tree, UniqueName("velmo-b"));
  ASSERT_TRUE(second) << second.error().Text();
  int secondFd = ::open(Cat(tree, (*second)->Path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(secondFd, 0);
  std::optional<Refusing> refuse;
  if (refusing) {
    refuse.emplace(secondFd);
    ASSERT_TRUE(refuse->ok()) << std::strerror(errno);
  }

  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  SetSystem(nullptr);
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  const std::string name = UniqueName("moved");  // of this run: the watch finds programs by name
  auto exe = dir_ / name;
  std::filesystem::create_symlink("/usr/bin/python3", exe);
  auto moved = dir_ / "moved";
  // To 7100 from a socket made in the first cgroup, to 7101 from one made
  // once it was moved (a socket's packets pass its maker's cgroup then).
  auto game = Start({exe.string(), "-c", R"(
import os, socket, sys, time
while not os.path.exists(sys.argv[1] + ".go"): time.sleep(0.01)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while not os.path.exists(sys.argv[1]):
    u.sendto(b"a", ("198.18.9.1", 7100)); time.sleep(0.02)
v = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    v.sendto(b"b", ("198.18.9.1", 7101)); time.sleep(0.02)
)", moved.string()});
  ASSERT_TRUE(game) << game.error().Text();
  auto pid = static_cast<pid_t>((*game)->Pid());
  ASSERT_TRUE((*first)->Add(pid));
  std::ofstream(moved.string() + ".go").put('1');

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<std::int64_t> before{0}, after{0};
  std::atomic<bool> movedYet{false};
  auto r = WatchAny(ctx, {name}, 30s, [&](const std::vector<Found>& rows) {
    for (const Found& f : rows) {
      if (f.Addr == AddrPort(srv_, 7100)) before = f.Packets;
      if (f.Addr == AddrPort(srv_, 7101)) after = f.Packets;
    }
    // Counted in its first cgroup: it moves, and says so.
    if (before > 0 && !movedYet.exchange(true)) {
      if ((*second)->Add(pid)) std::ofstream(moved.string()).put('1');
    }
    if (after > 0) cancel();
  });
  ::close(secondFd);
  EXPECT_GT(before.load(), 0) << (r ? "the window ran out" : r.error().Text());
  EXPECT_GT(after.load(), 0) << (r ? "the window ran out" : r.error().Text()) << "; "
                             << ReadProcFile(Cat("/proc/", pid, "/cgroup").c_str(), 1u << 16);
}

INSTANTIATE_TEST_SUITE_P(Cgroups, BpfTraceMoved, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "WhoseHookTakesNoOther" : "OfItsOwn"; });

// The watched program's sockets, made where the case says: it sends 300
// datagrams of 100 bytes and 100000 bytes over TCP on them when told, and
// closes them when told. With a second argument it is handed the sockets
// over a Unix socket there, by kHandsOver.
constexpr const char* kHolds = R"(
import os, socket, sys, time
def wait(n):
    while not os.path.exists(sys.argv[1] + n): time.sleep(0.01)
if len(sys.argv) > 2:
    l = socket.socket(socket.AF_UNIX); l.bind(sys.argv[2]); l.listen(1); print("listening", flush=True)
    c, _ = l.accept(); _, fds, _, _ = socket.recv_fds(c, 16, 2)
    u, t = socket.socket(fileno=fds[0]), socket.socket(fileno=fds[1])
else:
    wait(".in")
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.9.1", 7100))
    t = socket.create_connection(("198.18.9.1", 7443))
print("holds", flush=True)
wait(".go")
for _ in range(300):
    u.send(b"a" * 100); time.sleep(0.001)
t.sendall(b"b" * 100000)
wait(".close")
u.close(); t.close(); print("closed", flush=True)
time.sleep(60)
)";
constexpr const char* kHandsOver = R"(
import os, socket, sys, time
while not os.path.exists(sys.argv[1] + ".in"): time.sleep(0.01)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.9.1", 7100))
t = socket.create_connection(("198.18.9.1", 7443))
h = socket.socket(socket.AF_UNIX); h.connect(sys.argv[2])
socket.send_fds(h, [b"x"], [u.fileno(), t.fileno()]); u.close(); t.close()
print("handed", flush=True); time.sleep(60)
)";

// A watched program whose sockets were made in another cgroup than the one
// it runs in: it made them before it moved, or another program made them
// and handed them over. Their packets pass that cgroup, which stays scoped
// while the program holds them, so every one is counted; once it closed
// them, that cgroup is left.
class BpfTraceHeldElsewhere : public BpfTrace, public ::testing::WithParamInterface<bool> {};

TEST_P(BpfTraceHeldElsewhere, EveryPacketOfItsSocketsIsCounted) {
  const bool handed = GetParam();
  std::string tree = CgroupRoot(ReadProcFile("/proc/self/mountinfo", 1u << 20));
  auto made = velmo::testing::Cgroup::Create(tree, UniqueName("velmo-m"));
  if (!made) GTEST_SKIP() << made.error().Text();
  auto runs = velmo::testing::Cgroup::Create(tree, UniqueName("velmo-r"));
  ASSERT_TRUE(runs) << runs.error().Text();
  int madeFd = ::open(Cat(tree, (*made)->Path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int runsFd = ::open(Cat(tree, (*runs)->Path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(madeFd, 0);
  ASSERT_GE(runsFd, 0);
  struct Close {
    int a, b;
    ~Close() {
      ::close(a);
      ::close(b);
    }
  } close{madeFd, runsFd};

  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  std::string step = (dir_ / "step").string(), hand = (dir_ / "hand").string();
  std::vector<std::string> argv = {"python3", "-c", kHolds, step};
  if (handed) argv.push_back(hand);
  auto started = Start(argv);
  ASSERT_TRUE(started) << started.error().Text();
  auto game = std::move(*started);
  auto pid = static_cast<pid_t>(game->Pid());
  std::unique_ptr<velmo::testing::Process> maker;
  auto said = [](velmo::testing::Process& p, const char* word) {
    return velmo::testing::WaitFor([&] { return p.Output().find(word) != std::string::npos; }, 60s);
  };
  auto tell = [&](const char* what) { std::ofstream(step + what).put('1'); };
  if (handed) {
    ASSERT_TRUE((*runs)->Add(pid));
    ASSERT_TRUE(said(*game, "listening")) << game->Output();
    auto m = Start({"python3", "-c", kHandsOver, step, hand});
    ASSERT_TRUE(m) << m.error().Text();
    maker = std::move(*m);
    ASSERT_TRUE((*made)->Add(static_cast<pid_t>(maker->Pid())));
    tell(".in");
    ASSERT_TRUE(said(*game, "holds")) << game->Output() << maker->Output();
  } else {
    ASSERT_TRUE((*made)->Add(pid));
    tell(".in");
    ASSERT_TRUE(said(*game, "holds")) << game->Output();
    ASSERT_TRUE((*runs)->Add(pid));
  }

  std::mutex mu;
  std::uint64_t datagrams = 0, bytes = 0;
  auto s = startSession(learnSlot, [&](packet p) {
    if (p.pid != static_cast<std::uint32_t>(pid) || p.recv || p.daddr != srv_) return;
    std::lock_guard l(mu);
    if (p.proto == "udp" && p.dport == 7100) datagrams += p.count;
    if (p.proto == "tcp" && p.dport == 7443) bytes += p.size;
  });
  ASSERT_TRUE(s) << s.error().Text();
  (*s)->narrow({static_cast<std::uint32_t>(pid)});
  auto scoped = [&](int cgroup) {
    for (const auto& [name, maps] : AttachedAt(cgroup, BPF_CGROUP_INET_EGRESS))
      if (name == "egress_scoped") return true;
    return false;
  };
  EXPECT_TRUE(scoped(runsFd));
  EXPECT_TRUE(scoped(madeFd));
  tell(".go");
  auto counted = [&] {
    std::lock_guard l(mu);
    return datagrams >= 300 && bytes >= 100000;
  };
  EXPECT_TRUE(velmo::testing::WaitFor(counted, 60s));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(datagrams, 300u);  // each once
    EXPECT_GE(bytes, 100000u);   // and what a busy machine sends again
  }
  // Once it holds none of them, the trace leaves the cgroup where they were made.
  tell(".close");
  ASSERT_TRUE(said(*game, "closed")) << game->Output();
  (*s)->rescope();
  EXPECT_FALSE(scoped(madeFd));
  EXPECT_TRUE(scoped(runsFd));
  ASSERT_TRUE((*s)->stop());
}

INSTANTIATE_TEST_SUITE_P(Cgroups, BpfTraceHeldElsewhere, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "HandedOverByAnotherProgram" : "MadeBeforeItMoved"; });

// A flow already running when its process becomes watched: the kernel left
// its packets out until then, and counts every one from then on. 60
// datagrams of 50 bytes over 300 ms before, 10 of 100 at once after, all
// from one processor (where the flow was last seen left out).
constexpr const char* kLateWatched = R"(
import os, socket, sys, time
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); c.connect(("198.18.9.1", 7100))
for _ in range(60):
    c.send(b"a" * 50); time.sleep(0.005)
print("sent", flush=True)
while not os.path.exists(sys.argv[1]): time.sleep(0.001)
for _ in range(10):
    c.send(b"b" * 100)
print("done", flush=True)
time.sleep(30)
)";

TEST_F(BpfTrace, ARunningFlowIsCountedOnceItsProcessIsWatched) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  std::mutex mu;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> byPid;  // packets, bytes sent to 7100
  auto s = startSession(learnSlot, [&](packet p) {
    if (p.daddr != srv_ || p.dport != 7100 || p.recv) return;
    std::lock_guard l(mu);
    byPid[p.pid].first += p.count;
    byPid[p.pid].second += p.size;
  });
  ASSERT_TRUE(s) << s.error().Text();
  (*s)->narrow({4000000});
  auto go = dir_ / "go";
  auto sender = Start({"taskset", "-c", "0", "python3", "-c", kLateWatched, go.string()});
  ASSERT_TRUE(sender) << sender.error().Text();
  // A busy machine (the whole test suite at once) may take seconds to start it.
  auto said = [&](const char* what) { return (*sender)->Output().find(what) != std::string::npos; };
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return said("sent"); }, 30s)) << (*sender)->Output();
  auto pid = static_cast<std::uint32_t>((*sender)->Pid());
  (*s)->narrow({4000000, pid});
  std::ofstream(go.string()).put('1');
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return said("done"); }, 30s)) << (*sender)->Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  std::lock_guard l(mu);
  std::string all;
  for (const auto& [who, v] : byPid) all += Cat(who, "=", v.first, ":", v.second, " ");
  EXPECT_EQ(byPid[pid], std::make_pair(std::uint64_t{10}, std::uint64_t{10 * 100})) << all;
}

// 300 datagrams to 300 ports while the kernel has room for 16 flows: the
// packets of the flows beyond it still come, each counted once.
TEST_F(BpfTrace, FlowsBeyondTheKernelsRoomComeOneByOne) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string(), .flows = 16}));
  std::mutex mu;
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> byPort;  // packets, bytes
  auto s = startSession(learnSlot, [&](packet p) {
    if (p.daddr != srv_ || p.proto != "udp" || p.recv) return;
    std::lock_guard l(mu);
    auto& [n, b] = byPort[p.dport];
    n += p.count;
    b += p.size;
  });
  ASSERT_TRUE(s) << s.error().Text();
  auto client = StartUntil(R"(
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(300): u.sendto(b"x" * 10, ("198.18.9.1", 20000 + i))
print("done", flush=True)
)", "done");
  ASSERT_TRUE(client);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*s)->stop());
  std::lock_guard l(mu);
  std::string wrong;
  for (int i = 0; i < 300; ++i) {
    auto [n, b] = byPort[static_cast<std::uint16_t>(20000 + i)];
    if (n != 1 || b != 10) wrong += Cat(20000 + i, "=", n, ":", b, " ");
  }
  EXPECT_EQ(wrong, "");
}

// 3,000,000 bytes over TCP, in 30 sends spread over a second and a half,
// once the file named by its argument exists; done once the receiver has
// acknowledged every byte (nothing is left in the send queue).
constexpr const char* kBulk = R"(
import fcntl, os, socket, struct, sys, termios, time
t = socket.create_connection(("198.18.9.1", 7443))
print("connected", flush=True)
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
for _ in range(30):
    t.sendall(b"d" * 100000); time.sleep(0.05)
while struct.unpack("i", fcntl.ioctl(t.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]: time.sleep(0.01)
print("done", flush=True)
time.sleep(30)
)";

// Programs named by their file names alone: other programs of this machine
// with the same description (every python program's, from its desktop
// entry) would take the test's rows into theirs.
class PlainNames final : public ProgramInfo {
 public:
  std::string ImagePath(std::uint32_t) override { return {}; }
  bool InUserSession(std::uint32_t) override { return true; }
  std::string OwnExe() override { return {}; }
  std::string SystemFolder() override { return {}; }
  std::string Description(const std::string&) override { return {}; }
  std::unordered_map<std::uint32_t, std::vector<std::string>> Services() override { return {}; }
};

TEST_F(BpfTrace, TalkersCountTheBytesOfEachProgram) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  SetProgramInfo(std::make_shared<PlainNames>());
  struct Restore {
    ~Restore() { SetProgramInfo(nullptr); }
  } restore;
  auto servers = StartUntil(kServers, "up");
  const std::string name = UniqueName("bulk");  // of this run: the rows are by name
  auto link = dir_ / name;
  std::filesystem::create_symlink("/usr/bin/python3", link);
  auto go = dir_ / "go";
  auto p = Start({link.string(), "-c", kBulk, go.string()});
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return (*p)->Output().find("connected") != std::string::npos; }, 30s))
      << (*p)->Output();
  // The sender starts once the trace's programs are attached; the count
  // ends once all it sent was received.
  std::set<std::uint32_t> links = Links();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread starter([&] {
    velmo::testing::WaitFor([&] { return EgressAttachedSince(links); }, 60s);
    std::ofstream(go.string()).put('1');
    velmo::testing::WaitFor([&] { return (*p)->Output().find("done") != std::string::npos; }, 60s);
    cancel();
  });
  auto r = Talkers(ctx, 90s, {});
  starter.join();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_NE((*p)->Output().find("done"), std::string::npos) << (*p)->Output();
  std::string all;
  const Talker* sender = nullptr;
  const Talker* receiver = nullptr;
  for (const Talker& t : r->first) {
    all += Cat(t.Exe, " ", t.Down, "/", t.Up, "; ");
    if (t.Exe == name) sender = &t;
    if (t.Exe == "python3" && t.Down >= 3000000) receiver = &t;
  }
  ASSERT_TRUE(sender) << all;
  // The data, without its headers (and what a busy machine sends again).
  EXPECT_GE(sender->Up, 3000000u) << all;
  EXPECT_LT(sender->Up, 3300000u) << all;
  EXPECT_TRUE(receiver) << all;          // the servers' accepted socket
}

// 8 connected UDP sockets, opened at once; 50 datagrams of 1000 bytes on
// each once told.
constexpr const char* kTalks = R"(
import os, socket, sys, time
us = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
for u in us: u.connect(("198.18.9.1", 7100))
print("open", flush=True)
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
for _ in range(50):
    for u in us: u.send(b"t" * 1000)
    time.sleep(0.002)
print("done", flush=True)
time.sleep(60)
)";

// Programs whose sockets were opened before the trace, one before and one
// after 80,000 sockets of other processes (the walk over the open files
// meets them in that order), more than the kernel could once keep names
// for: every byte each sends is its own, none "System"'s.
TEST_F(BpfTrace, TalkersKeepEachBytesProgramWhateverElseIsOpen) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  SetProgramInfo(std::make_shared<PlainNames>());
  struct Restore {
    ~Restore() { SetProgramInfo(nullptr); }
  } restore;
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  auto go = dir_ / "go";
  const std::string names[] = {UniqueName("talka"), UniqueName("talkb")};  // of this run: the rows are by name
  std::vector<std::unique_ptr<velmo::testing::Process>> talkers;
  auto talk = [&](const std::string& name) {
    auto link = dir_ / name;
    std::filesystem::create_symlink("/usr/bin/python3", link);
    auto p = Start({link.string(), "-c", kTalks, go.string()});
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE(velmo::testing::WaitFor([&] { return (*p)->Output().find("open") != std::string::npos; }, 30s))
        << (*p)->Output();
    talkers.push_back(std::move(*p));
  };
  talk(names[0]);
  // A trace before them: the source loaded with room for what was open then.
  ASSERT_TRUE(Talkers(Context::Background(), 0s, {}));
  auto hog = Hog(80000);
  ASSERT_TRUE(hog);
  talk(names[1]);
  ASSERT_EQ(talkers.size(), 2u);
  std::set<std::uint32_t> links = Links();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto done = [&] {
    for (const auto& p : talkers)
      if (p->Output().find("done") == std::string::npos) return false;
    return true;
  };
  std::thread starter([&] {
    velmo::testing::WaitFor([&] { return EgressAttachedSince(links); }, 60s);
    std::ofstream(go.string()).put('1');
    velmo::testing::WaitFor(done, 60s);
    cancel();
  });
  auto r = Talkers(ctx, 90s, {});
  starter.join();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(done());
  std::string all;
  std::map<std::string, std::uint64_t> up;
  for (const Talker& t : r->first) {
    all += Cat(t.Exe, " ", t.Down, "/", t.Up, "; ");
    up[t.Exe] = t.Up;
  }
  for (const std::string& name : names) EXPECT_EQ(up[name], 400000u) << name << ": " << all;
}

// 100 sends of 1000 bytes that the kernel cuts into datagrams of 100
// (UDP_SEGMENT): each of the 1000 datagrams is a packet, on its way out as
// on its way in.
constexpr const char* kSegmented = R"(
import os, socket, sys, time
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); c.connect(("198.18.9.1", 7100))
c.setsockopt(socket.IPPROTO_UDP, 103, 100)  # UDP_SEGMENT
print("ready", flush=True)
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
for _ in range(100):
    c.send(b"s" * 1000); time.sleep(0.002)
time.sleep(0.3); print("done", flush=True); time.sleep(30)
)";

TEST_F(BpfTrace, SegmentedDatagramsAreCountedEach) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto servers = StartUntil(kServers, "up");
  auto go = dir_ / "go";
  auto started = Start({"python3", "-c", kSegmented, go.string()});
  ASSERT_TRUE(servers && started);
  auto client = std::move(*started);
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return client->Output().find("ready") != std::string::npos; }, 30s))
      << client->Output();
  std::mutex mu;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by;  // direction: packets, bytes
  auto s = startSession(learnSlot, [&](packet p) {
    bool out = !p.recv && p.daddr == srv_ && p.dport == 7100;
    bool in = p.recv && p.daddr == srv_ && p.dport == 7100;
    if (p.proto != "udp" || (!out && !in)) return;
    std::lock_guard l(mu);
    by[out ? "out" : "in"].first += p.count;
    by[out ? "out" : "in"].second += p.size;
  });
  ASSERT_TRUE(s) << s.error().Text();
  std::ofstream(go.string()).put('1');
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return client->Output().find("done") != std::string::npos; }, 60s))
      << client->Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  std::lock_guard l(mu);
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(by["out"], P(1000, 100000));
  EXPECT_EQ(by["in"], P(1000, 100000));
}

// A watched program whose connection carries nothing while the watch runs:
// no packet of it passes, and the TCP table still gives it.
TEST_F(BpfTrace, AnIdleConnectionIsFound) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  SetSystem(nullptr);
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  const std::string name = UniqueName("idle");  // of this run: the watch finds programs by name
  auto exe = dir_ / name;
  std::filesystem::create_symlink("/usr/bin/python3", exe);
  auto game = Start({exe.string(), "-c", R"(
import socket, time
t = socket.create_connection(("198.18.9.1", 7443))
print("connected", flush=True)
time.sleep(60)
)"});
  ASSERT_TRUE(game) << game.error().Text();
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return (*game)->Output().find("connected") != std::string::npos; }, 30s))
      << (*game)->Output();
  auto r = WatchAny(Context::Background(), {name}, 1500ms);
  ASSERT_TRUE(r) << r.error().Text();
  std::map<std::string, std::int64_t> got;
  for (const auto& f : *r) got[Cat(f.Addr, "/", f.Proto)] = f.Packets;
  EXPECT_GE(got[Cat(srv_, ":7443/tcp")], 1) << ::testing::PrintToString(got);
}

// A watched program in a network namespace of its own (its address is not
// one of this namespace's) that talks to servers there: what it receives
// is from the servers, and only they are found, never its own address.
constexpr const char* kOwnSide = R"(
import os, socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("198.18.9.2", 0)); u.connect(("198.18.9.1", 7200))
t = socket.socket(); t.bind(("198.18.9.2", 0)); t.connect(("198.18.9.1", 7444))
print("connected", flush=True)
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
for _ in range(20):
    u.send(b"a" * 100); u.recv(100); t.sendall(b"b" * 1000); time.sleep(0.02)
print("done", flush=True); time.sleep(30)
)";

TEST_F(BpfTrace, AWatchedProgramsOwnAddressIsNoServer) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  SetSystem(nullptr);
  ASSERT_TRUE(RunOk({"ip", "addr", "add", "198.18.9.2/32", "dev", "lo"}));
  auto servers = StartUntil(kEchoServers, "up");
  ASSERT_TRUE(servers);
  const std::string name = UniqueName("ownside");  // of this run: the watch finds programs by name
  auto exe = dir_ / name;
  std::filesystem::create_symlink("/usr/bin/python3", exe);
  auto go = dir_ / "go";
  auto started = Start({exe.string(), "-c", kOwnSide, go.string()});
  ASSERT_TRUE(started) << started.error().Text();
  auto client = std::move(*started);
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return client->Output().find("connected") != std::string::npos; }, 30s))
      << client->Output();
  std::set<std::uint32_t> links = Links();
  std::thread starter([&] {
    velmo::testing::WaitFor([&] { return EgressAttachedSince(links); }, 60s);
    std::ofstream(go.string()).put('1');
  });
  auto r = WatchAny(Context::Background(), {name}, 3s);
  starter.join();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_NE(client->Output().find("done"), std::string::npos) << client->Output();
  std::map<std::string, std::int64_t> got;
  for (const auto& f : *r) got[Cat(f.Addr.Addr(), ":", f.Addr.Port() == 7200 || f.Addr.Port() == 7444 ? Cat(f.Addr.Port()) : "other", "/", f.Proto)] += f.Packets;
  EXPECT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  // Its datagrams and their echoes.
  EXPECT_EQ(got[Cat(srv_, ":7200/udp")], 40) << ::testing::PrintToString(got);
  EXPECT_GE(got[Cat(srv_, ":7444/tcp")], 20) << ::testing::PrintToString(got);
}

// A TCP socket handed to another program that only receives on it: once it
// has taken its first bytes, what comes is the new holder's.
constexpr const char* kTcpLater = R"(
import os, socket, sys, time
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("198.18.9.1", 7445)); l.listen(1); print("up", flush=True)
c, _ = l.accept(); c.send(b"h")
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
c.sendall(b"d" * 20000); time.sleep(30)
)";
constexpr const char* kConnectsAndHands = R"(
import socket, sys, time
t = socket.create_connection(("198.18.9.1", 7445))
h = socket.socket(socket.AF_UNIX); h.connect(sys.argv[1])
socket.send_fds(h, [b"x"], [t.fileno()]); t.close(); time.sleep(30)
)";
constexpr const char* kReceives = R"(
import socket, sys, time
l = socket.socket(socket.AF_UNIX); l.bind(sys.argv[1]); l.listen(1); print("listening", flush=True)
c, _ = l.accept(); _, fds, _, _ = socket.recv_fds(c, 16, 1)
t = socket.socket(fileno=fds[0]); t.recv(1); print("first", flush=True)
n = 0
while n < 20000: n += len(t.recv(65536))
print("done", flush=True); time.sleep(30)
)";

TEST_F(BpfTrace, ATcpSocketHandedOverIsItsReceiversOnceItReceives) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto go = dir_ / "go";
  std::string path = (dir_ / "hand").string();
  auto server = Start({"python3", "-c", kTcpLater, go.string()});
  auto taker = Start({"python3", "-c", kReceives, path});
  ASSERT_TRUE(server && taker);
  auto said = [](velmo::testing::Process& p, const char* word) {
    return velmo::testing::WaitFor([&] { return p.Output().find(word) != std::string::npos; }, 30s);
  };
  ASSERT_TRUE(said(**server, "up") && said(**taker, "listening")) << (*server)->Output() << (*taker)->Output();
  std::mutex mu;
  std::map<std::uint32_t, std::uint64_t> in;  // pid: bytes received from the server
  auto s = startSession(learnSlot, [&](packet p) {
    if (p.proto != "tcp" || !p.recv || p.saddr != srv_ || p.sport != 7445) return;
    std::lock_guard l(mu);
    in[p.pid] += p.size;
  });
  ASSERT_TRUE(s) << s.error().Text();
  auto maker = Start({"python3", "-c", kConnectsAndHands, path});
  ASSERT_TRUE(maker) << maker.error().Text();
  ASSERT_TRUE(said(**taker, "first")) << (*taker)->Output();
  std::ofstream(go.string()).put('1');
  ASSERT_TRUE(said(**taker, "done")) << (*taker)->Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  auto tpid = static_cast<std::uint32_t>((*taker)->Pid()), mpid = static_cast<std::uint32_t>((*maker)->Pid());
  std::lock_guard l(mu);
  // The first byte may have come before the taker asked for it.
  EXPECT_GE(in[tpid], 20000u) << ::testing::PrintToString(in);
  EXPECT_EQ(in[tpid] + in[mpid], 20001u) << ::testing::PrintToString(in);
}

// One source, two traces: what it keeps from the first is no trace's but
// the second's own. A socket that a program made and used in the first
// trace is handed to another program while no trace runs; in the second,
// the datagrams it only receives are the new holder's.
constexpr const char* kLateReplies = R"(
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("198.18.9.1", 7201))
print("up", flush=True)
_, a = s.recvfrom(100)
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
for _ in range(20):
    s.sendto(b"r" * 100, a); time.sleep(0.005)
time.sleep(30)
)";
constexpr const char* kMakesAndHands = R"(
import os, socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.9.1", 7201))
u.send(b"x" * 10)
print("sent", flush=True)
while not os.path.exists(sys.argv[2]): time.sleep(0.01)
h = socket.socket(socket.AF_UNIX); h.connect(sys.argv[1])
socket.send_fds(h, [b"x"], [u.fileno()]); u.close()
print("handed", flush=True); time.sleep(30)
)";
constexpr const char* kTakes = R"(
import socket, sys
l = socket.socket(socket.AF_UNIX); l.bind(sys.argv[1]); l.listen(1); print("listening", flush=True)
c, _ = l.accept(); _, fds, _, _ = socket.recv_fds(c, 16, 1)
u = socket.socket(fileno=fds[0])
print("took", flush=True)
for _ in range(20): u.recv(100)
print("done", flush=True)
import time; time.sleep(30)
)";

TEST_F(BpfTrace, ASecondTraceOfOneSourceNamesSocketsHandedOverBetween) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  std::string path = (dir_ / "hand").string();
  auto hand = dir_ / "go-hand", reply = dir_ / "go-reply";
  auto server = Start({"python3", "-c", kLateReplies, reply.string()});
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return (*server)->Output().find("up") != std::string::npos; }, 30s))
      << (*server)->Output();
  std::mutex mu;
  std::map<std::string, std::uint64_t> first, second;  // pid/direction: packets
  auto collect = [&](std::map<std::string, std::uint64_t>& into) {
    return [this, &mu, &into](packet p) {
      bool out = p.daddr == srv_ && p.dport == 7201;
      bool in = p.saddr == srv_ && p.sport == 7201;
      if (p.proto != "udp" || (!out && !in)) return;
      std::lock_guard l(mu);
      into[Cat(p.pid, p.recv ? "/in" : "/out")] += p.count;
    };
  };
  auto s = startSession(learnSlot, collect(first));
  ASSERT_TRUE(s) << s.error().Text();
  auto took = Start({"python3", "-c", kTakes, path});
  ASSERT_TRUE(took) << took.error().Text();
  auto taker = std::move(*took);
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return taker->Output().find("listening") != std::string::npos; }, 30s))
      << taker->Output();
  auto started = Start({"python3", "-c", kMakesAndHands, path, hand.string()});
  ASSERT_TRUE(started) << started.error().Text();
  auto maker = std::move(*started);
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return maker->Output().find("sent") != std::string::npos; }, 30s))
      << maker->Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*s)->stop());
  s->reset();
  std::ofstream(hand.string()).put('1');
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return taker->Output().find("took") != std::string::npos; }, 30s))
      << taker->Output();
  auto again = startSession(learnSlot, collect(second));
  ASSERT_TRUE(again) << again.error().Text();
  std::ofstream(reply.string()).put('1');
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return taker->Output().find("done") != std::string::npos; }, 30s))
      << taker->Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*again)->stop());
  std::string mpid = Cat(maker->Pid()), tpid = Cat(taker->Pid()), spid = Cat((*server)->Pid());
  std::lock_guard l(mu);
  using M = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(first, (M{{mpid + "/out", 1}, {spid + "/in", 1}})) << ::testing::PrintToString(first);
  EXPECT_EQ(second, (M{{spid + "/out", 20}, {tpid + "/in", 20}}))
      << ::testing::PrintToString(second) << " maker " << mpid;
}

// A program that names its main thread (as game engines do) is found by the
// name it was started under and by its image's.
struct Renamed {
  const char* name;
  const char* watched;  // with this run's process id
  bool copy;  // its image is a copy of the interpreter of that name, started under another name
};
const Renamed kRenamed[] = {{"ByItsStartedName", "startedas", false}, {"ByItsImage", "imageof", true}};

class BpfTraceRenamed : public BpfTrace, public ::testing::WithParamInterface<Renamed> {};

TEST_P(BpfTraceRenamed, AProgramThatNamesItsMainThreadIsFound) {
  const Renamed& c = GetParam();
  const std::string watched = UniqueName(c.watched);
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  SetSystem(nullptr);
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  auto exe = dir_ / watched;
  if (c.copy)
    std::filesystem::copy_file("/usr/bin/python3", exe);
  else
    std::filesystem::create_symlink("/usr/bin/python3", exe);
  constexpr const char* kNamesItself = R"(
import socket, time
open("/proc/self/comm", "w").write("MainRender")
print("renamed", flush=True)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.9.1", 7100))
while True:
    u.send(b"r"); time.sleep(0.02)
)";
  std::vector<std::string> argv = {exe.string(), "-c", kNamesItself};
  if (c.copy) argv = {"bash", "-c", Cat("exec -a other-name ", exe.string(), " -c \"$0\""), kNamesItself};
  auto started = Start(argv);
  ASSERT_TRUE(started) << started.error().Text();
  auto p = std::move(*started);
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return p->Output().find("renamed") != std::string::npos; }, 30s))
      << p->Output();
  std::vector<std::string> names = CurrentSystem()->NamesOf(static_cast<std::uint32_t>(p->Pid()));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "MainRender");
  EXPECT_TRUE(std::ranges::find(names, watched) != names.end()) << ::testing::PrintToString(names);
  EXPECT_TRUE(Running(watched));
  EXPECT_TRUE(PIDs({watched}).count(static_cast<std::uint32_t>(p->Pid())));
  auto r = WatchAny(Context::Background(), {watched}, 1500ms);
  ASSERT_TRUE(r) << r.error().Text();
  std::map<std::string, std::int64_t> got;
  for (const auto& f : *r) got[Cat(f.Addr, "/", f.Proto)] = f.Packets;
  EXPECT_GT(got[Cat(srv_, ":7100/udp")], 0) << ::testing::PrintToString(got);
}

INSTANTIATE_TEST_SUITE_P(Names, BpfTraceRenamed, ::testing::ValuesIn(kRenamed),
                         [](const auto& p) { return std::string(p.param.name); });

// Started during a watch by a process nobody watches, a program that names
// its main thread at once is still watched: the kernel's word that it
// loaded a program is named as the whole table names it.
// This system, telling how many whole tables were read.
class CountedTrees final : public System {
 public:
  std::vector<TCPRow> TCP() override { return real_->TCP(); }
  std::vector<UDPRow> UDP() override { return real_->UDP(); }
  ProcessTree Tree() override {
    ++trees;
    return real_->Tree();
  }
  std::vector<std::string> NamesOf(std::uint32_t pid) override { return real_->NamesOf(pid); }
  std::vector<IPAddr> LocalAddrs() override { return real_->LocalAddrs(); }
  std::atomic<int> trees{0};

 private:
  std::shared_ptr<System> real_ = NewSystem();
};

TEST_F(BpfTrace, AProgramThatNamesItsMainThreadAndStartsDuringAWatchIsWatched) {
  SetTraceSource(NewBpfSource({.lock_dir = dir_.string()}));
  auto system = std::make_shared<CountedTrees>();
  SetSystem(system);
  struct Restore {
    ~Restore() { SetSystem(nullptr); }
  } restore;
  auto servers = StartUntil(kServers, "up");
  ASSERT_TRUE(servers);
  const std::string name = UniqueName("late");  // of this run: the watch finds programs by name
  auto exe = dir_ / name;
  std::filesystem::create_symlink("/usr/bin/python3", exe);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<std::int64_t> seen{0};
  std::unique_ptr<velmo::testing::Process> late;
  // Started once the watch has read the whole table at its start and at
  // its first tick: from then on it follows the kernel's word.
  std::thread starter([&] {
    if (!velmo::testing::WaitFor([&] { return system->trees >= 2; }, 60s)) return;
    auto p = Start({exe.string(), "-c", R"(
import socket, time
open("/proc/self/comm", "w").write("MainRender")
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.9.1", 7100))
while True:
    u.send(b"r"); time.sleep(0.02)
)"});
    if (p) late = std::move(*p);
  });
  // Over once its datagrams are counted; the window is far longer than a
  // busy machine takes to start it.
  auto r = WatchAny(ctx, {name}, 25s, [&](const std::vector<Found>& rows) {
    for (const Found& f : rows)
      if (f.Addr == AddrPort(srv_, 7100) && f.Proto == "udp") seen = f.Packets;
    if (seen > 0) cancel();
  });
  starter.join();
  ASSERT_TRUE(late);
  EXPECT_GT(seen.load(), 0) << (r ? "the window ran out" : r.error().Text()) << "; " << late->Output();
}

// Where only the table poll runs, its events have no sizes: Talkers says it
// cannot count rather than answering with an empty list.
TEST(PollTrace, TalkersCannotCountBytes) {
  auto dir = std::filesystem::temp_directory_path() / UniqueName("tlk");
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  SetTraceSource(NewPollSource({.lock_dir = dir.string()}));
  auto r = Talkers(Context::Background(), 600ms, {});
  SetTraceSource(nullptr);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Unsupported) << r.error().Text();
}

}  // namespace
}  // namespace velmo::learn
