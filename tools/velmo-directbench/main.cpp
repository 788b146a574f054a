// Benchmark of the direct stack: the throughput of one TCP download from a
// server beyond a veth "physical" link, once straight out of the link and
// once through a TUN, the split device and the system stack. Namespaces are
// made for the run. Figures go to the file named by the first argument.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
double Download(bool straight) {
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
  while (Clk::now() - start < kRun) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  double secs = std::chrono::duration<double>(Clk::now() - start).count();
  ::close(fd);
  return static_cast<double>(got) / secs;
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
  std::atomic<bool> stop{false};
  std::thread server([&] { (void)(*b)->Do([&] { Serve(stop); }); });
  std::this_thread::sleep_for(300ms);

  std::vector<double> plain, stack;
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
    // Taken in turn, so that the load of the shared machine weighs on both.
    for (int i = 0; i < kRounds; ++i) {
      plain.push_back(Download(true));
      stack.push_back(Download(false));
    }
    (*d)->Close();
  });
  stop = true;
  server.join();
  if (!r || stack.empty() || plain.empty()) return 1;

  double p = Median(plain), s = Median(stack);
  auto mbit = [](double bps) { return Cat(static_cast<long long>(bps * 8 / 1e6), " Mbit/s"); };
  std::string text = Cat("direct stack benchmark (one TCP download, ", std::chrono::duration_cast<std::chrono::seconds>(kRun).count(),
                         " s, median of ", kRounds, " taken in turn)\n", "straight out of the veth link: ", mbit(p), "\n",
                         "through TUN + split device + system stack: ", mbit(s), "\n",
                         "ratio: ", static_cast<int>(s / p * 100 + 0.5), " % (goal >= 90 %)\n");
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
