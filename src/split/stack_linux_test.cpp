// The system stack between a real TUN and a veth "physical" link: a program
// in the client namespace reaches servers in a second namespace through the
// split device and the kernel's own TCP behind the translation.
#include "split/stack.h"

#include <net/if.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "base/strings.h"
#include "probe/conn_linux.h"
#include "split/device.h"
#include "split/fakes_test.h"
#include "split/testpackets.h"
#include "testing/netns.h"
#include "testing/wait.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServer = R"(
import socket, struct, threading, time
def serve(c):
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d.upper())
    time.sleep(0.3)  # the program has half-closed; what follows must still reach it
    c.sendall(b'bye'); c.close()
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('10.77.0.1', 8080)); l.listen(16)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('10.77.0.1', 8081))
def udp():
    while True:
        d, a = u.recvfrom(65536); u.sendto(b'y' * 5000 if d == b'big' else d + b'!', a)
threading.Thread(target=udp, daemon=True).start()
dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); dns.bind(('10.77.0.1', 53))
def port():
    while True:
        d, a = dns.recvfrom(512); dns.sendto(str(a[1]).encode(), a)  # the relay's port
threading.Thread(target=port, daemon=True).start()
h = socket.socket(); h.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
h.bind(('10.77.0.1', 8082)); h.listen(16)
def hold():
    while True:
        c, a = h.accept()
        while c.recv(65536): pass
        time.sleep(60)  # half-closed by the program, never answers
threading.Thread(target=hold, daemon=True).start()
q = socket.socket(); q.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
q.bind(('10.77.0.1', 8083)); q.listen(1024)
def quick():
    while True:
        c, a = q.accept(); c.sendall(b'hi'); c.close()
threading.Thread(target=quick, daemon=True).start()
ends = []  # how each upload to 8084 ended, told on 8085
r = socket.socket(); r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
r.bind(('10.77.0.1', 8084)); r.listen(16)
def record():
    while True:
        c, a = r.accept(); n = 0
        try:
            while True:
                d = c.recv(65536)
                if not d: ends.append('eof %d' % n); break
                n += len(d)
        except ConnectionResetError: ends.append('reset')
        c.close()
threading.Thread(target=record, daemon=True).start()
e = socket.socket(); e.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
e.bind(('10.77.0.1', 8085)); e.listen(16)
def tell():
    while True:
        c, a = e.accept(); c.sendall(' '.join(ends).encode()); c.close()
threading.Thread(target=tell, daemon=True).start()
x = socket.socket(); x.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
x.bind(('10.77.0.1', 8086)); x.listen(16)
def abort():
    while True:
        c, a = x.accept(); c.sendall(b'd' * 100000); c.recv(2)  # the program has it all
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close()
threading.Thread(target=abort, daemon=True).start()
print('ready', flush=True)
while True:
    c, a = l.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

struct StackOpts {
  bool adapter = true;  // the physical adapter is known from the start
  Duration half_idle = 120s;
  const Clock* clock = nullptr;
  std::size_t max_udp = 4096;
  Duration udp_busy = 5s;
  std::size_t max_tcp = 65536;
  std::size_t max_pending = 4096;
  Duration dial_limit = 2s;
};

class StackNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
    auto a = testing::Netns::Create(testing::UniqueName(tag_ + "a"));
    auto b = testing::Netns::Create(testing::UniqueName(tag_ + "b"));
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    auto v = testing::Veth::Create(*a_, "phys0", "10.77.0.2/24", *b_, "peer0", "10.77.0.1/24");
    ASSERT_TRUE(v) << v.error().Text();
    veth_ = std::move(*v);
    // 10.77.0.5 is there but never answers: whatever it sends is dropped.
    ASSERT_TRUE(b_->RunOk({"ip", "addr", "add", "10.77.0.5/32", "dev", "peer0"}));
    ASSERT_TRUE(b_->RunOk({"ip", "rule", "add", "from", "10.77.0.5", "blackhole"}));
    auto s = b_->Start({"python3", "-c", kServer});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_TRUE(testing::WaitFor([&] { return server_->Output().find("ready") != std::string::npos; }, 60s))
        << server_->Output();
  }

  // Runs fn in the client namespace with a split device on a TUN whose
  // direct path is the system stack; every flow is direct.
  void WithDevice(const std::function<void(Device&)>& fn, const StackOpts& o = {}) {
    auto r = a_->Do([&] {
      auto tun = wg::CreateTun("vt0", 1420);
      ASSERT_TRUE(tun) << tun.error().Text();
      for (auto cmd : std::vector<std::vector<std::string>>{
               {"ip", "addr", "add", "10.7.0.2/24", "dev", "vt0"},
               {"ip", "link", "set", "vt0", "up"},
               {"ip", "route", "add", "10.77.0.1/32", "dev", "vt0"},
               {"ip", "route", "add", "10.77.0.5/32", "dev", "vt0"},
               {"ip", "route", "add", "240.18.0.0/16", "dev", "vt0", "mtu", "lock", "65535"},
               {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
               {"sysctl", "-qw", "net.ipv4.conf.vt0.rp_filter=0"},
           })
        ASSERT_TRUE(a_->RunOk(cmd)) << cmd[2];
      std::shared_ptr<System> sys = NewSystem();
      sys_ = sys;
      if (o.adapter) SetAdapter();
      Config cfg;
      cfg.owners = sys;
      cfg.dialer = sys;
      cfg.picked = [](std::uint32_t, MonoTime) { return false; };
      cfg.log = Logger(sink_, Level::Debug);
      cfg.direct = SystemStack({.self = IPAddr::V4(10, 7, 0, 2),
                                .dial_limit = o.dial_limit,
                                .half_close_idle = o.half_idle,
                                .max_pending = o.max_pending,
                                .max_tcp = o.max_tcp,
                                .max_udp = o.max_udp,
                                .udp_busy = o.udp_busy,
                                .clock = o.clock});
      auto d = Device::New(std::shared_ptr<wg::Tun>(std::move(*tun)), cfg);
      ASSERT_TRUE(d) << d.error().Text();
      // The device is the adapter's reader: it moves the packets.
      std::thread pump([dev = *d] {
        std::vector<std::uint8_t> buf(65536);
        std::vector<std::span<std::uint8_t>> bufs{std::span(buf)};
        std::size_t size = 0;
        while (dev->Read(bufs, std::span(&size, 1), 0)) {
        }
      });
      fn(**d);
      (*d)->Close();
      pump.join();
    });
    ASSERT_TRUE(r) << r.error().Text();
  }

  void SetAdapter() { sys_->Adapter(::if_nametoindex("phys0"), IPAddr::V4(10, 77, 0, 2)); }

  int Logged(std::string_view what) {
    int n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(what) != std::string::npos;
    return n;
  }

  std::string tag_ = "st";  // the namespaces' names begin with it
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<System> sys_;
  std::unique_ptr<testing::Netns> a_, b_;
  std::unique_ptr<testing::Veth> veth_;
  std::unique_ptr<testing::Process> server_;
};

// A blocking socket with 10 s limits; connect's errno (0 when connected).
int Connect(int fd, const char* to) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort::Parse(to).value(), ss);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

bool SendAll(int fd, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes fd with a reset.
void Abort(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// A TCP socket bound to the program's address and the given port.
int BoundTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort(IPAddr::V4(10, 7, 0, 2), port), ss);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << errno;
  return fd;
}

// Two descriptors per direct connection: a low soft limit is raised to the
// hard one when the stack is built.
TEST(Stack, RaisesTheDescriptorLimit) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  rlimit low{256, was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  DirectEnv env{.ctx = ctx, .mtu = 1420, .dialer = NewSystem(), .out = [](std::span<const std::uint8_t>) {}, .log = {}};
  auto d = SystemStack({.self = IPAddr::V4(127, 0, 0, 1)})(env);
  ASSERT_TRUE(d) << d.error().Text();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(was.rlim_max, rlim_t{1} << 20));
  (*d)->Close();
  cancel();
  ::setrlimit(RLIMIT_NOFILE, &was);
}

// A program's segment that belongs to no connection is answered with a
// reset, so the program learns at once that the connection is gone.
TEST(Stack, AnswersAStraySegmentWithAReset) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> out;
  DirectEnv env{.ctx = ctx,
                .mtu = 1420,
                .dialer = NewSystem(),
                .out =
                    [&](std::span<const std::uint8_t> p) {
                      std::lock_guard lock(mu);
                      out.emplace_back(p.begin(), p.end());
                    },
                .log = {}};
  auto d = SystemStack({.self = IPAddr::V4(127, 0, 0, 1), .route_pool = false})(env);
  ASSERT_TRUE(d) << d.error().Text();
  const std::uint32_t prog = testpkt::V4(10, 7, 0, 2), dest = testpkt::V4(93, 184, 216, 34);
  auto ack = testpkt::TCP(prog, 40000, dest, 443, 5, {.tcp_flags = 0x18});
  (*d)->Inject(ack, false);
  auto rst = testpkt::TCP(prog, 40001, dest, 443, 0, {.tcp_flags = 0x04});
  (*d)->Inject(rst, false);
  (*d)->Close();
  cancel();
  ASSERT_EQ(out.size(), 1u) << "a reset is never answered";
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(out[0], h));
  EXPECT_TRUE(h.rst);
  EXPECT_EQ(h.src, dest);
  EXPECT_EQ(h.sport, 443);
  EXPECT_EQ(h.dst, prog);
  EXPECT_EQ(h.dport, 40000);
}

TEST_F(StackNs, CarriesTCPBothWaysAndAcrossAHalfClose) {
  WithDevice([&](Device&) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(Connect(fd, "10.77.0.1:8080"), 0);
    // A megabyte each way, so that both directions fill their buffers.
    std::string sent(1 << 20, 'a');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < sent.size()) {
        ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(fd);
    std::string want = sent;
    for (char& c : want) c = static_cast<char>(c - 'a' + 'A');
    ASSERT_EQ(got.size(), want.size() + 3);
    EXPECT_TRUE(got == want + "bye") << "the data differ";
  });
}

TEST_F(StackNs, AfterAHalfCloseTheOtherDirectionEndsWhenIdle) {
  WithDevice(
      [&](Device&) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(Connect(fd, "10.77.0.1:8082"), 0);
        ASSERT_EQ(::send(fd, "x", 1, 0), 1);
        ::shutdown(fd, SHUT_WR);
        // The server stays silent: the splice ends after the idle limit (1 s
        // here) and the program sees the end, well before its own 10 s.
        char buf[16];
        EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
        ::close(fd);
      },
      {.half_idle = 1s});
}

TEST_F(StackNs, RefusedAndSilentServersResetTheProgram) {
  WithDevice([&](Device&) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(Connect(fd, "10.77.0.1:8099"), ECONNREFUSED);
    ::close(fd);
    // The silent one: reset once the (2 s) dial limit has passed, before
    // the program's own limit.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(Connect(fd, "10.77.0.5:8080"), ECONNREFUSED);
    ::close(fd);
  });
  EXPECT_TRUE(Logged("split: direct tcp"));
  EXPECT_TRUE(Logged("10.77.0.1:8099"));
  EXPECT_TRUE(Logged("10.77.0.5:8080: timed out"));
}

// A flood of connections to a silent port holds only that destination's
// share of the dials under way (an address and port); beyond it its SYNs
// are dropped, never reset, and a connection to a live port of the same
// server stands at its first try.
TEST_F(StackNs, AFloodOfDialsToASilentPortLeavesRoomForALivePortOfTheSameServer) {
  // The server never answers on 20000: even its resets are dropped.
  ASSERT_TRUE(b_->RunOk({"ip", "rule", "add", "from", "10.77.0.1", "sport", "20000", "blackhole"}));
  WithDevice(
      [&](Device&) {
        std::vector<int> flood;
        for (int i = 0; i < 200; ++i) {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
          sockaddr_storage ss{};
          socklen_t len = probe::ToSockaddr(AddrPort(IPAddr::V4(10, 77, 0, 1), 20000), ss);
          ASSERT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
          ASSERT_EQ(errno, EINPROGRESS);
          flood.push_back(fd);
        }
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(Connect(fd, "10.77.0.1:8080"), 0);
        ::close(fd);
        // None of the flood was refused: each still waits for its dial.
        for (int f : flood) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &len);
          EXPECT_EQ(err, 0);
          ::close(f);
        }
      },
      {.max_pending = 64, .dial_limit = 15s});
}

TEST_F(StackNs, RelaysUDPBothWays) {
  WithDevice([&](Device&) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(Connect(fd, "10.77.0.1:8081"), 0);
    // Don't-fragment clear: a datagram beyond the adapter's MTU leaves the
    // program in fragments.
    int dont = IP_PMTUDISC_DONT;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont), 0);
    char buf[8192];
    for (std::string msg : {std::string("ping"), std::string(1300, 'x'), std::string(3000, 'f')}) {
      ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_EQ(n, static_cast<ssize_t>(msg.size() + 1)) << msg.size();
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), msg + "!");
    }
    // An answer larger than the adapter's MTU arrives whole.
    ASSERT_EQ(::send(fd, "big", 3, 0), 3);
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 5000);
    ::close(fd);
  });
}

TEST_F(StackNs, ADNSRelayEndsFifteenSecondsAfterItsLastDatagram) {
  FakeClock clock;
  WithDevice(
      [&](Device&) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_EQ(Connect(fd, "10.77.0.1:53"), 0);
        auto ask = [&] {
          EXPECT_EQ(::send(fd, "q", 1, 0), 1);
          char buf[16];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("none");
        };
        std::string first = ask();
        ASSERT_NE(first, "none");
        clock.Advance(14s);
        std::this_thread::sleep_for(500ms);  // the loop's sweeps run
        EXPECT_EQ(ask(), first) << "still the same relay";
        clock.Advance(15s);
        std::this_thread::sleep_for(500ms);
        std::string later = ask();
        EXPECT_NE(later, "none");
        EXPECT_NE(later, first) << "a new relay, dialled afresh";
        ::close(fd);
      },
      {.clock = &clock});
}

// A failed UDP dial keeps nothing: each datagram dials again (a line
// each), and once the adapter is known the flow's next datagram goes out.
TEST_F(StackNs, WithoutAnAdapterResetsTCPAndDropsUDPUntilADialSucceeds) {
  WithDevice(
      [&](Device&) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(Connect(fd, "10.77.0.1:8080"), ECONNREFUSED);
        ::close(fd);
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_EQ(Connect(fd, "10.77.0.1:8081"), 0);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
        timeval tv{0, 300'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[16];
        EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);
        ASSERT_TRUE(fakes::Eventually([&] { return Logged("split: direct udp") == 5; }));
        SetAdapter();
        tv = timeval{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(::send(fd, "pong", 4, 0), 4);
        EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 5);
        ::close(fd);
      },
      {.adapter = false});
  // The program may send its SYN again before the reset reaches it (a busy
  // machine): each SYN then dials and fails with a line of its own.
  const int tcp = Logged("split: direct tcp");
  EXPECT_GE(tcp, 1);
  EXPECT_EQ(Logged("split: direct udp"), 5);
  EXPECT_EQ(Logged(kNoAdapter), tcp + 5) << "every failed dial names the missing adapter";
}

// The server answers and closes at once without reading what the program
// sent (a reset follows): both sides of a splice end together, often in one
// batch of the stack's events. Each program sees its connection end.
TEST_F(StackNs, ManyShortConnectionsAtOnce) {
  WithDevice([&](Device&) {
    constexpr int kThreads = 8, kEach = 100;
    std::atomic<int> ended{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          if (Connect(fd, "10.77.0.1:8083") == 0 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
            char buf[16];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            }
            if (n == 0 || errno == ECONNRESET) ++ended;
          }
          ::close(fd);
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ended.load(), kThreads * kEach);
  });
}

// A program that connects again from the same address and port, after the
// last connection ended, reaches the server each time.
TEST_F(StackNs, AReconnectFromTheSamePortIsDialledAfresh) {
  WithDevice([&](Device&) {
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_storage ss{};
      socklen_t len = probe::ToSockaddr(AddrPort::Parse("10.7.0.2:40123").value(), ss);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << errno;
      ASSERT_EQ(Connect(fd, "10.77.0.1:8083"), 0) << i;
      char buf[16];
      EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_WAITALL), 2) << i;
      ::close(fd);
      std::this_thread::sleep_for(1s);  // the splice ends meanwhile
    }
  });
}

// With every relay in use, a new flow (a DNS query here) still gets one: the
// relay quiet the longest makes room and is counted.
TEST_F(StackNs, WithTheRelayTableFullTheQuietestRelayMakesRoom) {
  WithDevice(
      [&](Device& dev) {
        // The server at port 53 answers with the port the query came from.
        auto ask = [&](int fd) {
          EXPECT_EQ(::send(fd, "q", 1, 0), 1);
          char buf[16];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("none");
        };
        std::vector<int> fds;
        std::vector<std::string> port;
        for (int i = 0; i < 5; ++i) {
          int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
          ASSERT_EQ(Connect(fd, "10.77.0.1:53"), 0);
          fds.push_back(fd);
        }
        for (int i = 0; i < 4; ++i) port.push_back(ask(fds[i]));
        for (const auto& p : port) ASSERT_NE(p, "none");
        EXPECT_EQ(ask(fds[0]), port[0]);
        EXPECT_EQ(dev.Stats().Evicted, 0u);
        EXPECT_NE(ask(fds[4]), "none") << "the fifth flow is relayed";
        EXPECT_EQ(dev.Stats().Evicted, 1u);
        EXPECT_EQ(ask(fds[0]), port[0]) << "an active relay stays";
        std::string again = ask(fds[1]);
        EXPECT_NE(again, "none");
        EXPECT_NE(again, port[1]) << "the quietest one went; its flow is dialled afresh";
        EXPECT_EQ(dev.Stats().Evicted, 2u);
        for (int fd : fds) ::close(fd);
      },
      {.max_udp = 4, .udp_busy = 0s});
}

// New flows keep ending relays from the device's reader while the stack's
// loop reads the answers of the relays they end.
TEST_F(StackNs, RelaysEndedForNewFlowsWhileTheirAnswersArrive) {
  WithDevice(
      [&](Device& dev) {
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
          ts.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
              int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
              if (Connect(fd, "10.77.0.1:8081") == 0)
                for (int j = 0; j < 4; ++j) (void)!::send(fd, "ping", 4, 0);
              ::close(fd);
            }
          });
        for (auto& t : ts) t.join();
        EXPECT_TRUE(fakes::Eventually([&] { return dev.Stats().Evicted > 0; }));
      },
      {.max_udp = 2, .udp_busy = 0s});
}

// Echoes each datagram on 10.77.0.1, ports 9000 to 9000 + N - 1.
constexpr const char* kEchoes = R"(
import selectors, socket, sys
sel = selectors.DefaultSelector()
for p in range(9000, 9000 + int(sys.argv[1])):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('10.77.0.1', p)); u.setblocking(False)
    sel.register(u, selectors.EVENT_READ)
print('ready', flush=True)
while True:
    for k, _ in sel.select():
        try:
            while True:
                d, a = k.fileobj.recvfrom(2048); k.fileobj.sendto(d, a)
        except BlockingIOError:
            pass
)";

// One socket sends to many more destinations than the relay bound, twice:
// every datagram of both rounds is answered (a relay with traffic lately
// is not ended for a newer flow, whose dial waits on nobody's packets).
TEST_F(StackNs, ABurstOfFlowsBeyondTheRelayBoundLosesNothing) {
  constexpr int kFlows = 400;
  auto echoes = b_->Start({"python3", "-c", kEchoes, std::to_string(kFlows)});
  ASSERT_TRUE(echoes) << echoes.error().Text();
  ASSERT_TRUE(testing::WaitFor([&] { return (*echoes)->Output().find("ready") != std::string::npos; }, 60s))
      << (*echoes)->Output();
  WithDevice(
      [&](Device& dev) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int big = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (int round = 0; round < 2; ++round) {
          SCOPED_TRACE(round);
          for (int i = 0; i < kFlows; ++i) {
            sockaddr_storage ss{};
            socklen_t len = probe::ToSockaddr(AddrPort(IPAddr::V4(10, 77, 0, 1), static_cast<std::uint16_t>(9000 + i)), ss);
            const std::string msg = Cat(round, ":", i);
            ASSERT_EQ(::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
                      static_cast<ssize_t>(msg.size()));
          }
          std::set<std::string> answered;
          const auto until = std::chrono::steady_clock::now() + 60s;
          while (answered.size() < static_cast<std::size_t>(kFlows) && std::chrono::steady_clock::now() < until) {
            char buf[64];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with(Cat(round, ":")))
              answered.insert(std::string(buf, static_cast<std::size_t>(n)));
          }
          EXPECT_EQ(answered.size(), static_cast<std::size_t>(kFlows));
        }
        EXPECT_EQ(dev.Stats().Evicted, 0u);
        ::close(fd);
      },
      {.max_udp = 32});
}


// A program that resets its connection and at once connects again from the
// same port reaches the server each time: the new SYN opens a new
// connection, however little the stack has yet seen of the old one's end.
TEST_F(StackNs, AResetAndAnImmediateReconnectFromTheSamePortReachTheServer) {
  WithDevice([&](Device&) {
    for (int i = 0; i < 5; ++i) {
      int fd = BoundTo(45000);
      ASSERT_EQ(Connect(fd, "10.77.0.1:8080"), 0) << i;
      ASSERT_EQ(::send(fd, "abc", 3, MSG_NOSIGNAL), 3) << i;
      char buf[16];
      EXPECT_EQ(::recv(fd, buf, 3, MSG_WAITALL), 3) << i << ": the connection was dead";
      Abort(fd);
    }
  });
}

// A reset is passed on as a reset, either way; only a real end of the stream
// is passed on as an end.
TEST_F(StackNs, AResetIsPassedOnAsAReset) {
  WithDevice([&](Device&) {
    const std::string block(100000, 'u');
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(Connect(fd, "10.77.0.1:8084"), 0);
    ASSERT_TRUE(SendAll(fd, block));
    Abort(fd);  // an aborted upload
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(Connect(fd, "10.77.0.1:8084"), 0);
    ASSERT_TRUE(SendAll(fd, block));
    ::shutdown(fd, SHUT_WR);  // a complete one
    char buf[65536];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
    auto ends = [&] {
      int q = ::socket(AF_INET, SOCK_STREAM, 0);
      std::string text;
      if (Connect(q, "10.77.0.1:8085") == 0)
        for (ssize_t n; (n = ::recv(q, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(q);
      return text;
    };
    std::string seen;
    EXPECT_TRUE(testing::WaitFor([&] { return (seen = ends()) == "reset eof 100000"; }, 30s)) << seen;

    // The server resets once the program has its 100,000 bytes.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(Connect(fd, "10.77.0.1:8086"), 0);
    std::string got(100000, 0);
    ASSERT_EQ(::recv(fd, got.data(), got.size(), MSG_WAITALL), 100000);
    ASSERT_EQ(::send(fd, "go", 2, MSG_NOSIGNAL), 2);
    errno = 0;
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), -1) << "a clean end";
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
  });
}

// The namespaces of the tests below are named apart from the others'.
class StackNs2 : public StackNs {
 protected:
  StackNs2() { tag_ = "st56"; }

  // How the uploads to 8084 ended, once n of them have (empty: they did not
  // within a minute).
  std::string Ends(std::size_t n) {
    std::string text;
    auto ask = [&] {
      text.clear();
      int q = ::socket(AF_INET, SOCK_STREAM, 0);
      char buf[4096];
      if (Connect(q, "10.77.0.1:8085") == 0)
        for (ssize_t r; (r = ::recv(q, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(r));
      ::close(q);
      std::size_t ended = 0;
      for (auto w : Fields(text)) ended += w == "reset" || w == "eof";
      return ended >= n;
    };
    return testing::WaitFor(ask, 60s) ? text : std::string();
  }
};

// A program that resets its connection right after connect, before the
// stack has taken the kernel's side of it (or while the kernel still holds
// it half-open), has the server's connection reset at once: never ended
// cleanly later, when the wait for the kernel's accept runs out (here
// longer than the test waits).
TEST_F(StackNs2, AResetRightAfterConnectReachesTheServerAsAReset) {
  WithDevice([&](Device&) {
    constexpr int kConns = 40;
    for (int i = 0; i < kConns; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(Connect(fd, "10.77.0.1:8084"), 0) << i;
      Abort(fd);
    }
    std::string ends = Ends(kConns);
    ASSERT_FALSE(ends.empty()) << "not every connection reached the server";
    std::string want;
    for (int i = 0; i < kConns; ++i) want += i ? " reset" : "reset";
    EXPECT_EQ(ends, want);
  }, {.dial_limit = 300s});
}

// A dialled connection whose kernel side is never accepted (the program's
// address does not take the kernel's answer, so the kernel holds it
// half-open) ends with a reset when its wait runs out: the server is not
// told the upload was whole.
TEST_F(StackNs2, AnUnacceptedConnectionEndsWithAReset) {
  WithDevice([&](Device&) {
    // A SYN from 10.7.0.9, an address routed into the adapter and no one's:
    // the kernel drops what comes back to it.
    auto syn = testpkt::TCP(testpkt::V4(10, 7, 0, 9), 41000, testpkt::V4(10, 77, 0, 1), 8084, 0, {.seq = 5600});
    std::uint8_t ph[12];
    Put32(ph, Get32(&syn[12]));
    Put32(ph + 4, Get32(&syn[16]));
    ph[8] = 0;
    ph[9] = kTCP;
    Put16(ph + 10, 20);
    Put16(&syn[36], FoldSum(SumWords(std::span(syn.data() + 20, 20), SumWords(ph))));
    int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0) << errno;
    sockaddr_storage ss{};
    socklen_t len = probe::ToSockaddr(AddrPort::Parse("10.77.0.1:0").value(), ss);
    ASSERT_EQ(::sendto(raw, syn.data(), syn.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(syn.size()))
        << errno;
    ::close(raw);
    EXPECT_EQ(Ends(1), "reset");
  });
}

// Processor time of the whole process, in seconds.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// While accept fails for want of descriptors, the stack does not spin on
// the listener that stays readable; once descriptors are free again, the
// waiting connection is taken and carried.
TEST_F(StackNs2, AcceptOutOfDescriptorsBacksOff) {
#if defined(__SANITIZE_ADDRESS__)
  // Their checks of a type open descriptors of their own, and fail as
  // findings while the process has none left; the plain build runs it
  // (split_descriptors).
  GTEST_SKIP() << "not under the sanitizers";
#endif
  WithDevice(
      [&](Device&) {
        // Eight connections with eight descriptors left for the stack's
        // dials and accepts: some dials stand and their accepts fail.
        constexpr int kConns = 8;
        // What starts threads does so before the descriptors run out (a
        // sanitizer's checks need descriptors of their own): the stack's
        // first connection, and the program's threads, which wait.
        {
          int first = ::socket(AF_INET, SOCK_STREAM, 0);
          ASSERT_EQ(Connect(first, "10.77.0.1:8080"), 0);
          ::close(first);
        }
        std::vector<int> fds;
        for (int i = 0; i < kConns; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        std::vector<int> connected(kConns, 0);
        std::mutex mu;
        std::condition_variable cv;
        bool go = false;
        std::vector<std::thread> ts;
        for (int i = 0; i < kConns; ++i)
          ts.emplace_back([&, i] {
            {
              std::unique_lock lock(mu);
              if (!cv.wait_for(lock, 60s, [&] { return go; })) return;
            }
            connected[i] = Connect(fds[i], "10.77.0.1:8080") == 0;
          });
        std::vector<int> filler;
        for (int d; (d = ::dup(fds[0])) >= 0;) filler.push_back(d);
        const int err = errno;
        for (int i = 0; i < kConns && !filler.empty(); ++i) {
          ::close(filler.back());
          filler.pop_back();
        }
        {
          std::lock_guard lock(mu);
          go = true;
        }
        cv.notify_all();
        for (auto& t : ts) t.join();
        if (err != EMFILE) {
          for (int d : filler) ::close(d);
          FAIL() << "the descriptors did not run out: " << err;
        }
        ASSERT_TRUE(testing::WaitFor([&] { return Logged("split: accept") > 0; }, 30s)) << "accept never failed";
        // A loop that spins takes about a whole second of one processor here.
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = CPUSeconds();
        std::this_thread::sleep_for(1s);
        const double used = CPUSeconds() - cpu;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        for (int d : filler) ::close(d);
        EXPECT_LT(used, 0.25 * elapsed) << "processor seconds while accept failed";
        // The connections the kernel took are carried once descriptors are free.
        int carried = 0, waiting = 0;
        for (int i = 0; i < kConns; ++i) {
          if (!connected[i]) continue;
          ++waiting;
          char buf[3];
          if (::send(fds[i], "abc", 3, MSG_NOSIGNAL) == 3 && ::recv(fds[i], buf, 3, MSG_WAITALL) == 3 &&
              std::string(buf, 3) == "ABC")
            ++carried;
        }
        EXPECT_GT(waiting, 0);
        EXPECT_EQ(carried, waiting);
        for (int fd : fds) ::close(fd);
      },
      {.dial_limit = 60s});
}

// With room for 64 translated connections, a program that opens 150 in a
// row, each ended before the next, is carried every time: the translations
// of ended connections make room.
TEST_F(StackNs2, EndedConnectionsMakeRoomInAFullTable) {
  WithDevice(
      [&](Device&) {
        int got = 0;
        for (int i = 0; i < 150; ++i) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          char buf[2];
          if (Connect(fd, "10.77.0.1:8083") == 0 && ::recv(fd, buf, 2, MSG_WAITALL) == 2) ++got;
          ::close(fd);
        }
        EXPECT_EQ(got, 150);
      },
      {.max_tcp = 64});
}

// A UDP flow that keeps sending while the physical adapter's address
// changes is answered from the new address on: its relay, bound to the old
// one, is ended and the flow dialled again.
TEST_F(StackNs, AUDPFlowFollowsTheAdaptersNewAddress) {
  WithDevice([&](Device&) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(Connect(fd, "10.77.0.1:8081"), 0);
    auto ask = [&](const std::string& msg) {
      EXPECT_EQ(::send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("none");
    };
    ASSERT_EQ(ask("a"), "a!");
    for (auto cmd : std::vector<std::vector<std::string>>{
             {"sysctl", "-qw", "net.ipv4.conf.phys0.promote_secondaries=1"},
             {"ip", "addr", "add", "10.77.0.3/24", "dev", "phys0"},
             {"ip", "addr", "del", "10.77.0.2/24", "dev", "phys0"},
         })
      ASSERT_TRUE(a_->RunOk(cmd)) << cmd[2];
    sys_->Adapter(::if_nametoindex("phys0"), IPAddr::V4(10, 77, 0, 3));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ask(Cat("b", i)), Cat("b", i, "!")) << i;
    ::close(fd);
  });
}

// A relay whose socket cannot send any more is ended, and the datagram goes
// out on a relay dialled afresh.
TEST(Stack, ARelayThatCannotSendIsDialledAgain) {
  // An echo server on loopback that answers each datagram with it and "!".
  int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort(IPAddr::V4(127, 0, 0, 1), 0), ss);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const AddrPort echo = probe::FromSockaddr(ss);
  timeval tv{0, 100'000};
  ::setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    char buf[2048];
    while (!stop) {
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(srv, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      buf[n] = '!';
      ::sendto(srv, buf, static_cast<std::size_t>(n) + 1, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  // Every relay reaches the echo server; the first one's socket is shut
  // for sending.
  class Broken final : public Dialer {
   public:
    explicit Broken(AddrPort to) : to_(to) {}
    Result<Socket> DialTCP(const Context&, const AddrPort&) override { return Fail(Errc::Unsupported, "no"); }
    Result<Socket> DialUDP(const Context&, const AddrPort&) override {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_storage a{};
      socklen_t l = probe::ToSockaddr(to_, a);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), l) != 0) return Fail(Errc::Unavailable, "connect");
      if (dials++ == 0) ::shutdown(fd, SHUT_WR);
      return Socket(fd);
    }
    Result<std::vector<std::uint8_t>> Echo(const Context&, const IPAddr&, std::uint8_t,
                                           std::span<const std::uint8_t>) override {
      return Fail(Errc::Unsupported, "no");
    }
    std::atomic<int> dials{0};

   private:
    AddrPort to_;
  };
  auto dialer = std::make_shared<Broken>(echo);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> out;
  DirectEnv env{.ctx = ctx,
                .mtu = 1420,
                .dialer = dialer,
                .out =
                    [&](std::span<const std::uint8_t> p) {
                      std::lock_guard lock(mu);
                      out.emplace_back(p.begin(), p.end());
                      cv.notify_all();
                    },
                .log = {}};
  auto d = SystemStack({.self = IPAddr::V4(127, 0, 0, 1), .route_pool = false})(env);
  ASSERT_TRUE(d) << d.error().Text();
  const std::uint32_t prog = testpkt::V4(10, 7, 0, 2), dest = testpkt::V4(93, 184, 216, 34);
  auto pkt = testpkt::UDP(prog, 5000, dest, 9, 16);
  (*d)->Inject(pkt, false);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return !out.empty(); })) << "the datagram was lost";
    if (!out.empty()) {
      IPHdr h;
      ASSERT_TRUE(ParseIPv4(out[0], h));
      EXPECT_EQ(h.total, 20u + 8u + 17u);
      EXPECT_EQ(h.src, dest);
      EXPECT_EQ(h.dst, prog);
    }
  }
  EXPECT_EQ(dialer->dials.load(), 2);
  (*d)->Close();
  cancel();
  stop = true;
  server.join();
  ::close(srv);
}

}  // namespace
}  // namespace velmo::split
