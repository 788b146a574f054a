// The probers over real sockets, against velmo-echo and the kernel inside
// network namespaces made for each test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "base/strings.h"
#include "testing/netns.h"
#include "probe/dial.h"
#include "probe/icmpecho.h"
#include "probe/run.h"
#include "probe/testnet_linux.h"
#include "probe/udpecho.h"

namespace velmo::probe {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Outcome {
  Summary summary;
  Result<void> result;
  RecvStats stats;
  std::map<std::uint64_t, int> reports;  // times each number was reported
  std::string network;
  std::vector<Reply> replies;
};

Outcome MeasureUDP(const std::string& addr, RunConfig cfg, std::size_t size = 100) {
  Outcome o;
  auto p = DialUDPEcho(*Context::Background(), addr, size);
  if (!p) {
    o.result = Fail(p.error());
    return o;
  }
  o.network = (*p)->Connection().Network();
  (*p)->OnReply = [&](const Reply& r) { o.replies.push_back(r); };
  cfg.Stats = &o.stats;
  auto [s, r] = Measure(*Context::Background(), **p, [&](const Sample& x) { ++o.reports[x.Seq]; }, cfg);
  o.summary = s;
  o.result = r;
  return o;
}

Outcome MeasureICMP(const std::string& target, RunConfig cfg, const std::string& src = {}) {
  Outcome o;
  auto ip = IPAddr::Parse(target);
  auto c = DialICMPFrom(*ip, src.empty() ? IPAddr{} : *IPAddr::Parse(src));
  if (!c) {
    o.result = Fail(c.error());
    return o;
  }
  o.network = (*c)->Network();
  auto p = NewICMPEcho(std::move(*c), ip->Is6(), 64);
  cfg.Stats = &o.stats;
  auto [s, r] = Measure(*Context::Background(), **p, [&](const Sample& x) { ++o.reports[x.Seq]; }, cfg);
  o.summary = s;
  o.result = r;
  return o;
}

int MaxReports(const Outcome& o) {
  int m = 0;
  for (auto [seq, n] : o.reports) m = std::max(m, n);
  return m;
}

TEST(UDPEchoNet, TwentyFiveEchoesAtTenMilliseconds) {
  testnet::Net net("prb");
  ASSERT_TRUE(net.Ok());
  ASSERT_TRUE(net.StartEcho({"--udp", "10.77.0.2:7000,delay=10ms", "--udp", "[fd77::2]:7000,delay=10ms,observed"}));
  for (const char* addr : {"10.77.0.2:7000", "[fd77::2]:7000"}) {
    auto o = net.InClient([&] { return MeasureUDP(addr, {.Interval = 10ms, .Count = 25, .Timeout = 700ms}); });
    ASSERT_TRUE(o.result) << addr << ": " << o.result.error().Text();
    EXPECT_EQ(o.summary.Sent, 25) << addr;
    EXPECT_EQ(o.reports.size(), 25u) << addr;
    EXPECT_EQ(MaxReports(o), 1) << addr << ": a request was reported twice";
    EXPECT_GE(o.summary.Received, 24) << addr << ": lost at most once";
    EXPECT_GE(o.summary.MinMs, 10.0) << addr;
    EXPECT_LT(o.summary.MedianMs, 100.0) << addr;
    EXPECT_EQ(o.stats.Rejected.size(), 0u) << addr;
  }
  // The type 2 replies carry the address the server saw: the client's.
  auto o = net.InClient([&] { return MeasureUDP("[fd77::2]:7000", {.Interval = 10ms, .Count = 3, .Timeout = 700ms}); });
  ASSERT_FALSE(o.replies.empty());
  EXPECT_EQ(o.replies[0].Observed.Addr().ToString(), testnet::kClient6);
  EXPECT_NE(o.replies[0].Observed.Port(), 0);
}

TEST(UDPEchoNet, MisbehavingServers) {
  testnet::Net net("prb");
  ASSERT_TRUE(net.Ok());
  struct Case {
    const char* options;
    int received;
    const char* rejected;  // counted for every request, or nothing
  } cases[] = {
      {"drop-every=5", 20, nullptr},
      {"wrong-session", 0, "probe: reply belongs to another session"},
      {"bad-magic", 0, "probe: bad magic"},
      {"short", 0, "probe: packet too short"},
      {"type=3", 0, "probe: unexpected packet type"},
      {"silent", 0, nullptr},
  };
  std::vector<std::string> args;
  int port = 7100;
  for (const auto& c : cases) {
    args.push_back("--udp");
    args.push_back(Cat("10.77.0.2:", port++, ",", c.options));
  }
  ASSERT_TRUE(net.StartEcho(args));
  port = 7100;
  for (const auto& c : cases) {
    std::string addr = Cat("10.77.0.2:", port++);
    auto o = net.InClient([&] { return MeasureUDP(addr, {.Interval = 5ms, .Count = 25, .Timeout = 300ms}); });
    ASSERT_TRUE(o.result) << c.options << ": none of these ends a run: " << o.result.error().Text();
    EXPECT_EQ(o.summary.Sent, 25) << c.options;
    EXPECT_EQ(MaxReports(o), 1) << c.options;
    EXPECT_EQ(o.summary.Received, c.received) << c.options;
    if (c.rejected) {
      EXPECT_EQ(o.stats.Rejected[c.rejected], 25u) << c.options;
    } else {
      EXPECT_TRUE(o.stats.Rejected.empty()) << c.options;
    }
  }
}

TEST(UDPEchoNet, ReplyLaterThanTheTimeoutIsNeverAnswered) {
  testnet::Net net("prb");
  ASSERT_TRUE(net.Ok());
  ASSERT_TRUE(net.StartEcho({"--udp", "10.77.0.2:7000,delay=300ms"}));
  auto o = net.InClient([&] { return MeasureUDP("10.77.0.2:7000", {.Interval = 40ms, .Count = 10, .Timeout = 200ms}); });
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(o.summary.Sent, 10);
  EXPECT_EQ(o.summary.Received, 0);
  EXPECT_EQ(o.summary.LossPct, 100);
  EXPECT_EQ(MaxReports(o), 1);
  // Each late reply either found its request expired or was counted late.
  EXPECT_EQ(o.stats.Late, o.stats.Replies);
  EXPECT_GT(o.stats.Late + o.stats.Unmatched, 0u);
}

TEST(UDPEchoNet, RefusedPortIsPassing) {
  testnet::Net net("prb");
  ASSERT_TRUE(net.Ok());
  // Nothing listens: the server's port-unreachable messages surface as
  // refused receives and sends, which never end the run.
  auto o = net.InClient([&] { return MeasureUDP("10.77.0.2:7999", {.Interval = 5ms, .Count = 10, .Timeout = 100ms}); });
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(o.summary.Received, 0);
  EXPECT_EQ(o.summary.Sent, 10);
  EXPECT_FALSE(o.stats.Errors.empty()) << "the refusals are counted as passing receive failures";
}

TEST(ICMPEchoNet, RawAndPingSockets) {
  struct Case {
    bool ping_sockets;
    const char* target;
    const char* network;
    const char* tun;  // velmo-echo on the TUN device answers instead of the kernel
    double min_ms;
  } cases[] = {
      {false, testnet::kServer4, "ip4:icmp", nullptr, 0},
      {false, testnet::kServer6, "ip6:ipv6-icmp", nullptr, 0},
      {true, testnet::kServer4, "udp4", nullptr, 0},
      {true, testnet::kServer6, "udp6", nullptr, 0},
      {false, testnet::kTunTarget4, "ip4:icmp", ",delay=15ms", 15},
      {true, testnet::kTunTarget6, "udp6", ",delay=15ms", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Cat(c.target, " ", c.network));
    testnet::Net net("prb");
    ASSERT_TRUE(net.Ok());
    if (c.ping_sockets) {
      ASSERT_TRUE(net.AllowPingSockets());
    }
    if (c.tun) {
      ASSERT_TRUE(net.StartEchoTUN(c.tun));
    }
    auto o = net.InClient([&] { return MeasureICMP(c.target, {.Interval = 10ms, .Count = 20, .Timeout = 1s}); });
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.network, c.network);
    EXPECT_EQ(o.summary.Sent, 20);
    EXPECT_GE(o.summary.Received, 19);
    EXPECT_EQ(MaxReports(o), 1);
    EXPECT_GE(o.summary.MinMs, c.min_ms);
    EXPECT_EQ(o.stats.Rejected.size(), 0u);
  }
}

// An echo sent from the physical link's address leaves by that link even
// while another link (a tunnel's) has the more specific route to the target.
TEST(ICMPEchoNet, FromASourceGoesOutOfItsInterface) {
  for (bool ping_sockets : {false, true}) {
    SCOPED_TRACE(ping_sockets ? "ping socket" : "raw socket");
    testnet::Net net("prb");
    ASSERT_TRUE(net.Ok());
    if (ping_sockets) {
      ASSERT_TRUE(net.AllowPingSockets());
    }
    ASSERT_TRUE(net.StartEchoTUN(",delay=5ms"));
    const std::string other = testing::UniqueName("prbd", 1);
    // A veth pair inside the client: what enters it leaves at its other end,
    // which nothing reads, as a tunnel with no far side would swallow it.
    for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "link", "add", other, "type", "veth", "peer", "name", other + "p"},
                                         {"ip", "link", "set", other, "up"},
                                         {"ip", "link", "set", other + "p", "up"},
                                         {"ip", "addr", "add", "10.99.0.1/24", "dev", other},
                                         {"ip", "route", "add", std::string(testnet::kTunTarget4) + "/32", "dev", other}})
      ASSERT_TRUE(net.Client().RunOk(cmd)) << cmd[1] << " " << cmd[2];
    auto o = net.InClient(
        [&] { return MeasureICMP(testnet::kTunTarget4, {.Interval = 10ms, .Count = 10, .Timeout = 1s}, testnet::kClient4); });
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_GE(o.summary.Received, 9) << "the echo followed the other link's route";
  }
}

TEST(ICMPEchoNet, OtherSessionAndOtherHostAreNotAnswers) {
  testnet::Net net("prb");
  ASSERT_TRUE(net.Ok());
  ASSERT_TRUE(net.StartEchoTUN(",wrong-session"));
  auto o = net.InClient([&] { return MeasureICMP(testnet::kTunTarget4, {.Interval = 10ms, .Count = 10, .Timeout = 300ms}); });
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(o.summary.Received, 0);
  EXPECT_EQ(o.stats.Rejected["probe: reply belongs to another session"], 10u);

  // A raw socket sees every echo reply of the host; one aimed at another
  // target must not reach this one's reader.
  int mine = net.InClient([&] {
    auto a = DialICMPFrom(*IPAddr::Parse(testnet::kServer4));
    auto b = DialICMPFrom(*IPAddr::Parse(testnet::kServerPublic4));
    EXPECT_TRUE(a && b);
    auto pa = NewICMPEcho(std::move(*a), false, 64);
    auto pb = NewICMPEcho(std::move(*b), false, 64);
    std::thread t([&] { (void)probe::Run(*Context::Background(), **pa, nullptr, {.Interval = 5ms, .Count = 20, .Timeout = 300ms}); });
    int got = 0;
    auto until = Steady::now() + 200ms;
    while (Steady::now() < until)
      if ((*pb)->Recv(until)) ++got;
    t.join();
    return got;
  });
  EXPECT_EQ(mine, 0) << "replies from " << testnet::kServer4 << " reached the prober of " << testnet::kServerPublic4;
}

// Capabilities belong to a thread: dropping CAP_NET_RAW here leaves the rest
// of the test program as it was.
bool DropNetRawOfThisThread() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  for (auto& d : data) d.effective &= ~(1u << CAP_NET_RAW);
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

TEST(ICMPDial, NeitherPingNorRawSocket) {
  testnet::Net net("prb");
  ASSERT_TRUE(net.Ok());
  // Ping sockets are not allowed in a new namespace, and without CAP_NET_RAW
  // a raw socket is refused too.
  auto r = net.InClient([] {
    if (!DropNetRawOfThisThread()) return Result<std::unique_ptr<Conn>>(Fail(Errc::Unknown, "capset failed"));
    return DialICMPFrom(*IPAddr::Parse(testnet::kServer4));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "icmp: no unprivileged ping socket and raw socket failed (run as root/Administrator): "
            "listen ip4:icmp 0.0.0.0: socket: operation not permitted");
  EXPECT_EQ(r.error().Code(), Errc::Permission);
}

TEST(SocketConn, CloseWakesABlockedReaderAndMayBeRepeated) {
  // Loopback only: nothing answers on the discard port.
  auto c = DialUDP(*Context::Background(), "127.0.0.1:9");
  ASSERT_TRUE(c) << c.error().Text();
  Conn& conn = **c;
  std::vector<std::uint8_t> buf(64);
  Result<std::size_t> got = 0;
  auto t0 = Steady::now();
  std::thread reader([&] { got = conn.Read(buf, Steady::now() + 10s); });
  std::this_thread::sleep_for(50ms);
  conn.Close();
  reader.join();
  EXPECT_LT(Steady::now() - t0, 5s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Errc::Closed)) << got.error().Text();
  conn.Close();
  EXPECT_TRUE(conn.Write(buf).error().Is(Errc::Closed));

  auto timed = DialUDP(*Context::Background(), "127.0.0.1:9");
  ASSERT_TRUE(timed);
  auto r = (*timed)->Read(buf, Steady::now() + 30ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Timeout);
}

// The system's name servers as addresses ("127.0.0.1" when none is set).
std::vector<IPAddr> SystemNameservers() {
  std::ifstream f("/etc/resolv.conf");
  std::vector<IPAddr> out;
  std::string line;
  while (std::getline(f, line)) {
    auto words = Fields(line);
    if (words.size() >= 2 && words[0] == "nameserver")
      if (auto a = IPAddr::Parse(words[1])) out.push_back(*a);
  }
  if (out.empty()) out.push_back(IPAddr::V4(127, 0, 0, 1));
  return out;
}

// A system resolver that never answers holds a dial no longer than its
// caller's context.
TEST(Dial, HostLookupEndsWithTheContext) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto servers = SystemNameservers();
  for (const auto& a : servers)
    if (!a.Is4()) GTEST_SKIP() << "name server " << a.ToString() << " is not IPv4";
  auto ns = testing::Netns::Create(testing::UniqueName("prl"));
  ASSERT_TRUE(ns) << ns.error().Text();
  // The name servers become sockets in the namespace that never read.
  for (const auto& a : servers) {
    if (a.IsLoopback()) continue;
    auto added = (*ns)->RunOk({"ip", "addr", "add", a.ToString() + "/32", "dev", "lo"});
    ASSERT_TRUE(added) << added.error().Text();
  }
  auto done = (*ns)->Do([&] {
    struct Silent {
      std::vector<int> fds;
      ~Silent() {
        for (int fd : fds) ::close(fd);
      }
    } silent;
    for (const auto& a : servers) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      silent.fds.push_back(fd);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(53);
      std::memcpy(&sin.sin_addr, a.Bytes(), 4);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << a.ToString();
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    auto t0 = Steady::now();
    auto r = DialUDP(*ctx, "edge.velmo.test:9");
    auto took = Steady::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Timeout) << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("dial udp edge.velmo.test:9: ")) << r.error().Text();
    EXPECT_LT(took, 3s);
  });
  ASSERT_TRUE(done) << done.error().Text();
}

TEST(Dial, Failures) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"10.0.0.1", "address 10.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"10.0.0.1:70000", "address 10.0.0.1:70000: invalid port"},
      {":80", "address :80: missing host in address"},
  };
  for (const auto& c : cases) {
    auto r = DialUDP(*Context::Background(), c.addr);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(DialUDP(*Context::Background(), "[::1]:9").value()->Network(), "udp6");
  EXPECT_EQ(DialUDP(*Context::Background(), "[::ffff:127.0.0.1]:9").value()->Network(), "udp4") << "a mapped address is dialled as IPv4";
}

}  // namespace
}  // namespace velmo::probe
