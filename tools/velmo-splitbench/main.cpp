// Benchmark of the split device: packets per second through the decision
// path (adapter read, sort, hand-off to the direct path) for 1, 100 and
// 10,000 live flows, and the time of the socket tables read whole and of a
// new socket's owner lookup with 500 processes owning 5,000 sockets, in a
// network namespace made for the run. Figures go to the file named by the
// first argument.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/strings.h"
#include "split/device.h"
#include "split/syscore.h"
#include "split/testpackets.h"
#include "testing/netns.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

// Yields prepared packets in turn, a batch at a time, until told to stop.
class BenchTun final : public wg::Tun {
 public:
  explicit BenchTun(std::vector<std::vector<std::uint8_t>> pkts) : pkts_(std::move(pkts)) {}
  Result<std::size_t> Read(wg::Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override {
    if (closed_.load()) return Fail(Errc::Closed, "closed");
    while (paused_.load() && !closed_.load()) std::this_thread::sleep_for(1ms);
    std::size_t n = std::min(bufs.size(), sizes.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = pkts_[next_++ % pkts_.size()];
      std::memcpy(bufs[i].data() + offset, p.data(), p.size());
      sizes[i] = p.size();
    }
    return n;
  }
  Result<std::size_t> Write(wg::Buffers bufs, std::size_t) override { return bufs.size(); }
  std::size_t BatchSize() const override { return 64; }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("bench"); }
  void Events(wg::TunEventFunc) override {}
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  void Pause(bool p) { paused_ = p; }

 private:
  std::vector<std::vector<std::uint8_t>> pkts_;
  std::size_t next_ = 0;
  std::atomic<bool> closed_{false}, paused_{true};
};

class AllOwned final : public Owners {
 public:
  std::uint32_t Owner(std::uint8_t, const AddrPort&, const AddrPort&) override { return 1000; }
  void Refresh(bool, bool) override {}
};

class NoDialer final : public Dialer {
 public:
  Result<Socket> DialTCP(const Context&, const AddrPort&) override { return Fail(Errc::Unavailable, kNoAdapter); }
  Result<Socket> DialUDP(const Context&, const AddrPort&) override { return Fail(Errc::Unavailable, kNoAdapter); }
  Result<std::vector<std::uint8_t>> Echo(const Context&, const IPAddr&, std::uint8_t, std::span<const std::uint8_t>) override {
    return Fail(Errc::Unavailable, kNoAdapter);
  }
};

class CountingDirect final : public Direct {
 public:
  explicit CountingDirect(std::atomic<std::uint64_t>* n) : n_(n) {}
  void Inject(std::span<std::uint8_t>, bool) override { n_->fetch_add(1, std::memory_order_relaxed); }
  void Close() override {}

 private:
  std::atomic<std::uint64_t>* n_;
};

// Packets per second through the sort with this many settled flows.
double Decisions(int flows) {
  std::vector<std::vector<std::uint8_t>> pkts;
  for (int i = 0; i < flows; ++i)
    pkts.push_back(testpkt::UDP(testpkt::V4(10, 0, 0, 2), static_cast<std::uint16_t>(10000 + i % 50000),
                                testpkt::V4(93, 184, static_cast<std::uint8_t>(i / 50000), 34), 3478, 64));
  auto tun = std::make_shared<BenchTun>(pkts);
  std::atomic<std::uint64_t> handed{0};
  Config cfg;
  cfg.owners = std::make_shared<AllOwned>();
  cfg.dialer = std::make_shared<NoDialer>();
  cfg.picked = [](std::uint32_t, MonoTime) { return false; };
  cfg.direct = [&](const DirectEnv&) -> Result<std::unique_ptr<Direct>> { return std::make_unique<CountingDirect>(&handed); };
  auto dev = Device::New(tun, std::move(cfg)).value();
  // Warm up: every flow made and decided.
  tun->Pause(false);
  while (dev->Stats().DirectFlows < static_cast<std::uint64_t>(flows)) std::this_thread::sleep_for(1ms);
  std::uint64_t start_n = handed.load();
  auto t0 = Clk::now();
  std::this_thread::sleep_for(2s);
  std::uint64_t n = handed.load() - start_n;
  auto dt = std::chrono::duration<double>(Clk::now() - t0).count();
  (void)dev->Close();
  return static_cast<double>(n) / dt;
}

// Each helper process owns 8 UDP sockets and both ends of a TCP connection.
constexpr const char* kForker = R"(
import os, socket, sys, time
n = int(sys.argv[1])
def own():
    keep = []
    for _ in range(8):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0)); keep.append(u)
    l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
    c = socket.socket(); c.connect(l.getsockname()); s, _ = l.accept(); l.close()
    keep += [c, s]
    return keep
kids = []
for i in range(n - 1):
    pid = os.fork()
    if pid == 0:
        k = own(); time.sleep(120); os._exit(0)
    kids.append(pid)
k = own()
time.sleep(1)
print('ready', flush=True)
time.sleep(120)
)";

struct RefreshFigures {
  double cold_ms = 0, warm_ms = 0, list_ms = 0, new_best_ms = 0, new_median_ms = 0, new_worst_ms = 0, whole_ms = 0;
  std::size_t tcp = 0, udp = 0, procs = 0;
};

Result<RefreshFigures> Refresh() {
  if (!testing::CanUseNetns()) return Fail(Errc::Permission, "needs root");
  auto ns = testing::Netns::Create(testing::UniqueName("sbn"));
  if (!ns) return Fail(ns.error());
  auto p = (*ns)->Start({"python3", "-c", kForker, "500"});
  if (!p) return Fail(p.error());
  for (int i = 0; i < 600 && (*p)->Output().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  if ((*p)->Output().find("ready") == std::string::npos) return Fail(Errc::Timeout, "forker: " + (*p)->Output());
  RefreshFigures f;
  auto r = (*ns)->Do([&] {
    SystemCore core(SystemSources(), Logger());
    auto ms = [](auto t0) { return std::chrono::duration<double, std::milli>(Clk::now() - t0).count(); };
    // Both tables read whole, as the system side does once when it is made
    // (the first read scans /proc for the owners).
    auto tables = [] {
      (void)procnet::TCP();
      (void)procnet::UDP();
    };
    auto t0 = Clk::now();
    tables();
    f.cold_ms = ms(t0);
    double best = 1e9;
    for (int i = 0; i < 10; ++i) {
      t0 = Clk::now();
      tables();
      best = std::min(best, ms(t0));
    }
    f.warm_ms = best;
    // The owner of a new flow from a socket: a refresh and its lookup.
    auto owner = [&](int s) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      core.Refresh(true, true);
      (void)core.Owner(17, AddrPort(IPAddr::V4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)),
                       AddrPort(IPAddr::V4(1, 1, 1, 1), 53));
    };
    // A socket the owners do not know yet: a new one each round, on the
    // descriptor number the previous one was closed from.
    best = 1e9;
    double worst = 0;
    std::vector<double> all;
    for (int i = 0; i < 10; ++i) {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s >= 0) (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      t0 = Clk::now();
      owner(s);
      double t = ms(t0);
      best = std::min(best, t);
      worst = std::max(worst, t);
      all.push_back(t);
      if (s >= 0) ::close(s);
    }
    std::sort(all.begin(), all.end());
    // The owners look at every process at least every 10 s: a refresh after
    // that long is such a whole pass.
    std::this_thread::sleep_for(10500ms);
    {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s >= 0) (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      t0 = Clk::now();
      owner(s);
      tables();
      f.whole_ms = ms(t0);
      if (s >= 0) ::close(s);
    }
    f.new_best_ms = best;
    f.new_median_ms = all[all.size() / 2];
    f.new_worst_ms = worst;
    f.tcp = procnet::TCP().size();
    f.udp = procnet::UDP().size();
    core.Pick({"nothing-runs-by-this-name"});
    t0 = Clk::now();
    core.Picked(1000, Clk::now());  // takes a process list
    f.list_ms = ms(t0);
    f.procs = procnet::Tree().names.size();
  });
  if (!r) return Fail(r.error());
  return f;
}

}  // namespace
}  // namespace velmo::split

int main(int argc, char** argv) {
  using namespace velmo;
  std::string out_path = argc > 1 ? argv[1] : "build/bench/split.txt";
  std::string text = "split device benchmark\n\ndecision path (adapter read -> sort -> direct hand-off), one reader thread:\n";
  for (int flows : {1, 100, 10000}) {
    double pps = split::Decisions(flows);
    text += Cat("  flows=", flows, "  decisions/s=", static_cast<std::uint64_t>(pps), "\n");
    std::cerr << "flows " << flows << ": " << static_cast<std::uint64_t>(pps) << "/s\n";
  }
  text += "  goal: >= 1000000 decisions/s at 10000 flows\n\n";
  auto r = split::Refresh();
  if (r) {
    text += Cat("socket tables with 500 processes (", r->procs, " processes on the machine), ", r->tcp, " TCP and ",
                r->udp, " UDP sockets in the namespace:\n");
    text += Cat("  both tables whole, first (scans /proc for owners):  ", FormatDouble(r->cold_ms), " ms\n");
    text += Cat("  both tables whole, owners cached (best of 10):      ", FormatDouble(r->warm_ms), " ms\n");
    text += Cat("  owner of a new socket, refresh and lookup (best):   ", FormatDouble(r->new_best_ms), " ms\n");
    text += Cat("  owner of a new socket, refresh and lookup (median): ", FormatDouble(r->new_median_ms), " ms (goal < 20 ms)\n");
    text += Cat("  owner of a new socket, refresh and lookup (worst):  ", FormatDouble(r->new_worst_ms), " ms\n");
    text += Cat("  owner of a new socket and both tables whole, every process looked at (at least each 10 s): ",
                FormatDouble(r->whole_ms), " ms\n");
    text += Cat("  process list for Picked:                           ", FormatDouble(r->list_ms), " ms\n");
  } else {
    text += Cat("refresh: not measured: ", r.error().Text(), "\n");
  }
  std::ofstream(out_path) << text;
  std::cout << text;
  return 0;
}
