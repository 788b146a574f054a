// Benchmark of the direct stack: the throughput of one TCP download from a
// server beyond a veth "physical" link, once straight out of the link and
// once through a TUN, the split device and the system stack; the round
// trip of small UDP packets to the tunnel (100 a second; a stand-in for the
// tunnel device reads them from the split device and writes them back at
// once) with the link idle and during a download through the system stack;
// and bursts of new UDP flows (8,000 and 50,000 addresses, twice each) with
// what an established flow beside them got answered, with the adapter's
// queue as it comes and made longer.
// Namespaces are made for the run. Figures go to the file named by the
// first argument.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/strings.h"
#include "probe/conn_linux.h"
#include "split/device.h"
#include "split/stack.h"
#include "testing/netns.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr Duration kRun = 3s;
constexpr int kRounds = 5;
constexpr int kPings = 500;  // per measurement, 100 a second
const char* const kTunnelPeer = "10.99.0.1:7";  // routed into the TUN, in the tunnel table

// Sends zeros to every connection on 10.77.0.1:9000 until it closes.
void Serve(std::atomic<bool>& stop) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort::Parse("10.77.0.1:9000").value(), ss);
  if (::bind(l, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(l, 8) < 0) {
    std::cerr << "server: bind/listen failed\n";
    return;
  }
  std::vector<char> buf(1 << 16, 0);
  while (!stop.load()) {
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept(l, nullptr, nullptr);
    if (c < 0) continue;
    while (::send(c, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(c);
  }
  ::close(l);
}

// Bytes per second of a download of kRun; straight out of the veth link
// (bound to it, whatever the routes say) or by the routes, through the TUN.
double Download(bool straight, const std::atomic<bool>* until = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (straight) ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "phys0", 5);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort::Parse("10.77.0.1:9000").value(), ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    std::cerr << "connect failed: " << errno << "\n";
    ::close(fd);
    return 0;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(1 << 18);
  std::uint64_t got = 0;
  auto start = Clk::now();
  while (until ? !until->load() : Clk::now() - start < kRun) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  double secs = std::chrono::duration<double>(Clk::now() - start).count();
  ::close(fd);
  return static_cast<double>(got) / secs;
}

// Stands in for the tunnel device: every UDP packet the split device gives
// the tunnel goes back to its sender at once (addresses and ports swapped,
// which leaves both checksums as they are).
void Reflect(Device& d) {
  std::vector<std::vector<std::uint8_t>> mem(d.BatchSize(), std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(mem.begin(), mem.end());
  std::vector<std::size_t> sizes(mem.size());
  for (;;) {
    auto n = d.Read(bufs, sizes, 0);
    if (!n) return;
    std::vector<std::span<std::uint8_t>> back;
    for (std::size_t i = 0; i < *n; ++i) {
      std::uint8_t* p = mem[i].data();
      std::size_t hl = (p[0] & 0xfu) * 4u;
      if (sizes[i] < hl + 8 || p[9] != 17) continue;
      for (std::size_t k = 0; k < 4; ++k) std::swap(p[12 + k], p[16 + k]);
      for (std::size_t k = 0; k < 2; ++k) std::swap(p[hl + k], p[hl + 2 + k]);
      back.push_back(std::span<std::uint8_t>(p, sizes[i]));
    }
    if (!back.empty()) (void)d.Write(back, 0);
  }
}

// Round trips in microseconds of kPings small datagrams to the tunnel, one
// each 10 ms; -1 for one lost (no answer within 1 s).
std::vector<long> Pings() {
  std::vector<long> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort::Parse(kTunnelPeer).value(), ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    ::close(fd);
    return out;
  }
  auto next = Clk::now();
  for (std::uint64_t i = 1; i <= kPings; ++i) {
    std::this_thread::sleep_until(next);
    next += 10ms;
    char msg[64] = {};
    std::memcpy(msg, &i, sizeof i);
    auto sent = Clk::now();
    long rtt = -1;
    if (::send(fd, msg, sizeof msg, 0) == sizeof msg) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + 1s - Clk::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char got[64];
        if (::recv(fd, got, sizeof got, 0) >= static_cast<ssize_t>(sizeof i) && std::memcmp(got, &i, sizeof i) == 0) {
          rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clk::now() - sent).count();
          break;
        }
      }
    }
    out.push_back(rtt);
  }
  ::close(fd);
  return out;
}

// The q-quantile in milliseconds of the answered pings; -1 when none.
double Quantile(std::vector<long> v, double q) {
  std::erase(v, -1L);
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return static_cast<double>(v[i]) / 1000.0;
}

// Pings while a download runs (through the stack, or straight out of the
// link); the download's rate goes to bps.
std::vector<long> PingsUnderBulk(bool straight, double& bps) {
  std::atomic<bool> stop{false};
  std::thread bulk([&] { bps = Download(straight, &stop); });
  std::this_thread::sleep_for(500ms);  // the download at full speed
  std::vector<long> v = Pings();
  stop = true;
  bulk.join();
  return v;
}

// The far end of the UDP burst: one socket answers datagrams to every
// address of 10.80.0.0/16 (routed to the namespace's loopback) at port 7777
// from the address they were sent to, until stop.
void EchoEverywhere(std::atomic<bool>& stop) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1, big = 16 << 20;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort::Parse("0.0.0.0:7777").value(), ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    std::cerr << "echo: bind failed\n";
    return;
  }
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) continue;
    // The answer leaves from the address the datagram was sent to.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        pi.ipi_spec_dst = pi.ipi_addr;
        pi.ipi_ifindex = 0;
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      }
    iov.iov_len = static_cast<std::size_t>(n);
    (void)::sendmsg(fd, &m, 0);
  }
  ::close(fd);
}

constexpr std::size_t kBurstPace = 100;  // datagrams of a burst a millisecond

struct Burst {
  std::size_t flows = 0, answered[2] = {0, 0};
  std::size_t side_sent = 0, side_answered = 0;
  std::uint64_t evicted = 0;
  std::string qlen;  // the adapter's queue
};

// One socket sends a datagram to each of flows addresses of 10.80.0.0/16
// (kBurstPace a millisecond), twice (the second round to flows already
// relayed), and counts the
// answers of each round (waiting at most 5 s for the last); meanwhile an
// established flow to 10.80.255.254 sends one datagram a millisecond.
Burst UDPBurst(Device& d, std::size_t flows) {
  Burst out;
  out.flows = flows;
  const std::uint64_t evicted0 = d.Stats().Evicted;
  auto open = [](int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    return fd;
  };
  auto to = [](std::size_t i) {
    sockaddr_storage ss{};
    probe::ToSockaddr(AddrPort(IPAddr::V4(10, 80, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xff)), 7777), ss);
    return ss;
  };
  int side = open(1 << 20);
  sockaddr_storage ss = to(0xfffe);
  (void)::connect(side, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
  std::atomic<bool> stop{false};
  std::thread sider([&] {
    char buf[64];
    (void)::send(side, "s", 1, 0);  // the flow is settled before the burst
    std::this_thread::sleep_for(500ms);
    while (::recv(side, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    auto next = Clk::now();
    while (!stop.load()) {
      std::this_thread::sleep_until(next += 1ms);
      out.side_sent += ::send(side, "s", 1, 0) == 1;
      while (::recv(side, buf, sizeof buf, MSG_DONTWAIT) > 0) ++out.side_answered;
    }
    std::this_thread::sleep_for(1s);
    while (::recv(side, buf, sizeof buf, MSG_DONTWAIT) > 0) ++out.side_answered;
  });
  std::this_thread::sleep_for(1s);
  int fd = open(64 << 20);
  for (int round = 0; round < 2; ++round) {
    auto next = Clk::now();
    for (std::size_t i = 1; i <= flows; ++i) {
      if (i % kBurstPace == 0) std::this_thread::sleep_until(next += 1ms);
      ss = to(i);
      const char tag = static_cast<char>('0' + round);
      (void)::sendto(fd, &tag, 1, 0, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
    }
    auto last = Clk::now();
    while (out.answered[round] < flows && Clk::now() - last < 5s) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tag;
      while (::recv(fd, &tag, 1, MSG_DONTWAIT) == 1)
        if (tag == '0' + round) {
          ++out.answered[round];
          last = Clk::now();
        }
    }
  }
  stop = true;
  sider.join();
  ::close(fd);
  ::close(side);
  out.evicted = d.Stats().Evicted - evicted0;
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main(const char* out_path) {
  if (!testing::CanUseNetns()) {
    std::cerr << "needs root and ip\n";
    return 1;
  }
  auto a = testing::Netns::Create(testing::UniqueName("dba"));
  auto b = testing::Netns::Create(testing::UniqueName("dbb"));
  if (!a || !b) return 1;
  auto veth = testing::Veth::Create(**a, "phys0", "10.77.0.2/24", **b, "peer0", "10.77.0.1/24");
  if (!veth) {
    std::cerr << veth.error().Text() << "\n";
    return 1;
  }
  if (!(*b)->RunOk({"ip", "route", "add", "local", "10.80.0.0/16", "dev", "lo"})) return 1;
  std::atomic<bool> stop{false};
  std::thread server([&] { (void)(*b)->Do([&] { Serve(stop); }); });
  std::thread echo([&] { (void)(*b)->Do([&] { EchoEverywhere(stop); }); });
  std::this_thread::sleep_for(300ms);

  std::vector<double> plain, stack;
  std::vector<long> idle, loaded, straight;
  double loaded_bps = 0, straight_bps = 0;
  std::vector<Burst> bursts;
  auto r = (*a)->Do([&] {
    auto tun = wg::CreateTun("vt0", 1420);
    if (!tun) {
      std::cerr << tun.error().Text() << "\n";
      return;
    }
    for (auto cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.7.0.2/24", "dev", "vt0"},
             {"ip", "link", "set", "vt0", "up"},
             {"ip", "route", "add", "10.77.0.1/32", "dev", "vt0"},
             {"ip", "route", "add", "10.99.0.0/24", "dev", "vt0"},
             {"ip", "route", "add", "10.80.0.0/16", "dev", "vt0"},
             {"ip", "route", "add", "240.18.0.0/16", "dev", "vt0", "mtu", "lock", "65535"},
             {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
             {"sysctl", "-qw", "net.ipv4.conf.vt0.rp_filter=0"},
         })
      if (!(*a)->RunOk(cmd)) std::cerr << "setup failed: " << cmd[2] << "\n";
    std::shared_ptr<System> sys = NewSystem();
    sys->Adapter(::if_nametoindex("phys0"), IPAddr::V4(10, 77, 0, 2));
    Config cfg;
    cfg.owners = sys;
    cfg.dialer = sys;
    cfg.picked = [](std::uint32_t, MonoTime) { return false; };
    cfg.direct = SystemStack({.self = IPAddr::V4(10, 7, 0, 2)});
    auto d = Device::New(std::shared_ptr<wg::Tun>(std::move(*tun)), cfg);
    if (!d) {
      std::cerr << d.error().Text() << "\n";
      return;
    }
    (*d)->SetRoutes({Prefix(IPAddr::V4(10, 99, 0, 0), 24)}, {});
    std::thread reflector([dev = *d] { Reflect(*dev); });
    // Taken in turn, so that the load of the shared machine weighs on both.
    for (int i = 0; i < kRounds; ++i) {
      plain.push_back(Download(true));
      stack.push_back(Download(false));
    }
    idle = Pings();
    loaded = PingsUnderBulk(false, loaded_bps);
    straight = PingsUnderBulk(true, straight_bps);
    // With the adapter's queue as it comes, then longer: what a burst loses
    // beyond the stack is lost there, while the reader catches up.
    for (const char* qlen : {"", "10000"}) {
      if (*qlen && !(*a)->RunOk({"ip", "link", "set", "vt0", "txqueuelen", qlen})) break;
      for (std::size_t n : {8000u, 50000u}) {
        bursts.push_back(UDPBurst(**d, n));
        bursts.back().qlen = *qlen ? qlen : "default";
      }
    }
    (*d)->Close();
    reflector.join();
  });
  stop = true;
  server.join();
  echo.join();
  if (!r || stack.empty() || plain.empty()) return 1;

  double p = Median(plain), s = Median(stack);
  auto mbit = [](double bps) { return Cat(static_cast<long long>(bps * 8 / 1e6), " Mbit/s"); };
  std::string text = Cat("direct stack benchmark (one TCP download, ", std::chrono::duration_cast<std::chrono::seconds>(kRun).count(),
                         " s, median of ", kRounds, " taken in turn)\n", "straight out of the veth link: ", mbit(p), "\n",
                         "through TUN + split device + system stack: ", mbit(s), "\n",
                         "ratio: ", static_cast<int>(s / p * 100 + 0.5), " %\n");
  auto ms = [](double v) { return FormatDouble(std::round(v * 1000) / 1000); };
  auto lost = [](const std::vector<long>& v) { return std::count(v.begin(), v.end(), -1L); };
  auto line = [&](const char* what, const std::vector<long>& v) {
    return Cat(what, ": p50 ", ms(Quantile(v, 0.5)), " ms, p99 ", ms(Quantile(v, 0.99)), " ms, lost ", lost(v), "\n");
  };
  text += Cat("\nsmall UDP round trips to the tunnel, 100/s, ", kPings, " each:\n", line("idle link", idle),
              line("download through the system stack", loaded), "  (download ", mbit(loaded_bps), ")\n",
              line("download straight out of the link", straight), "  (download ", mbit(straight_bps), ")\n",
              "added p99 under the download through the stack: ", ms(Quantile(loaded, 0.99) - Quantile(idle, 0.99)),
              " ms (goal <= 1 ms)\n");
  text += Cat("\nUDP bursts: one socket to N addresses (", kBurstPace,
              "/ms), twice, beside a flow sending 1 datagram/ms:\n");
  for (const Burst& u : bursts)
    text += Cat("N=", u.flows, " (adapter queue ", u.qlen, "): answered ", u.answered[0], " then ", u.answered[1],
                "; side flow ", u.side_answered, " of ", u.side_sent, "; relays evicted ", u.evicted, "\n");
  std::ofstream(out_path) << text;
  std::cout << text;
  return 0;
}

}  // namespace
}  // namespace velmo::split

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: velmo-directbench OUT\n";
    return 2;
  }
  return velmo::split::Main(argv[1]);
}
