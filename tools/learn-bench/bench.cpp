// Measures the network trace and writes its figures (see bench.sh).
//
// 1. The path of every record, from the source to a WatchAny-like callback
//    with 10 programs' processes watched: processor time per million records
//    of a source that hands out records as fast as it can.
// 2. The Linux kernel trace while iperf3 sends 200,000 UDP packets a second
//    over loopback in a namespace made for the run, with 10 programs'
//    processes watched: the senders' datagrams the trace saw against those
//    they sent, and the processor time of this process and of the kernel
//    programs per million packets traced.
#include <bpf/bpf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "learn/bpftrace_linux.h"
#include "learn/system.h"
#include "learn/trace.h"
#include "learn/watch.h"
#include "testing/netns.h"

using namespace velmo;
using namespace velmo::learn;
using namespace std::chrono_literals;

namespace {

double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Hands out n records of 64 processes, then ends.
class BlastSource final : public TraceSource {
 public:
  explicit BlastSource(std::uint64_t n) : n_(n) {}
  struct Run final : TraceRun {
    std::uint64_t n;
    double cpu = 0;
    std::atomic<bool> stop{false};
    Result<void> Process(const std::function<void(const eventRecord&)>& deliver) override {
      double t0 = ThreadCPU();
      std::array<std::array<std::uint8_t, 20>, 64> payloads;
      for (std::uint32_t i = 0; i < 64; ++i)
        payloads[i] = encodePayload(1000 + i, 1200, IPAddr::V4(203, 0, 113, static_cast<std::uint8_t>(i)),
                                    IPAddr::V4(192, 168, 1, 2), 7000, 50000);
      for (std::uint64_t k = 0; k < n && !stop; ++k) {
        eventRecord r{static_cast<std::uint32_t>(1000 + k % 64), kKernelNetwork, static_cast<std::uint16_t>(k % 2 ? 42 : 10),
                      payloads[k % 64].data(), 20, 0};
        deliver(r);
      }
      cpu = ThreadCPU() - t0;
      return Ok();
    }
    void Stop() override { stop = true; }
  };
  Result<std::unique_ptr<TraceRun>> Start(std::string_view, int) override {
    auto r = std::make_unique<Run>();
    r->n = n_;
    last = r.get();
    return std::unique_ptr<TraceRun>(std::move(r));
  }
  Result<void> StopLeftover(std::string_view) override { return Ok(); }
  Run* last = nullptr;

 private:
  std::uint64_t n_;
};

std::string DecodePath() {
  constexpr std::uint64_t kRecords = 20'000'000;
  auto src = std::make_shared<BlastSource>(kRecords);
  SetTraceSource(src);
  // 10 watched programs, 2 processes each; 20 of the 64 senders are theirs.
  auto pids = std::make_shared<PIDSet>();
  for (std::uint32_t i = 0; i < 20; ++i) pids->insert(1000 + i * 3);
  std::mutex mu;
  Counts counts;
  std::uint64_t matched = 0;
  auto s = startSession(learnSlot, [&](packet p) {
    if (!pids->count(p.pid) && !pids->count(p.headerPID)) return;
    std::lock_guard l(mu);
    ++matched;
    counts[{AddrPort(p.daddr, p.dport), std::string(p.proto)}] += 1;
  });
  if (!s) return Cat("decode path: ", s.error().Text(), "\n");
  while (!(*s)->ended().first) std::this_thread::sleep_for(10ms);
  (void)(*s)->stop();
  double cpu = src->last->cpu;
  SetTraceSource(nullptr);
  return Cat("decode path: ", kRecords, " records, ", matched, " of watched processes, ", counts.size(), " endpoints\n",
             "  cpu per million records: ", FormatDouble(std::round(cpu / (kRecords / 1e6) * 1e4) / 10), " ms\n");
}

// Kernel time of the trace's programs so far, in ns (while the run-time
// statistics are on), and the packets their packet programs ran for.
struct KernelUse {
  std::uint64_t ns = 0, packets = 0;
};
KernelUse ProgramTime() {
  static const std::set<std::string> ours = {"ingress",  "egress",   "sock_create", "connect4",
                                             "sendmsg4", "recvmsg4", "send_length", "recv_length"};
  KernelUse sum;
  for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && ours.count(info.name)) {
      sum.ns += info.run_time_ns;
      if (std::string_view(info.name) == "ingress" || std::string_view(info.name) == "egress") sum.packets += info.run_cnt;
    }
    close(fd);
  }
  return sum;
}

std::string UnderLoad() {
  if (!velmo::testing::CanUseNetns()) return "under load: skipped (needs root and ip)\n";
  auto ns = velmo::testing::Netns::Create(velmo::testing::UniqueName("lbn"));
  if (!ns) return Cat("under load: ", ns.error().Text(), "\n");
  (void)(*ns)->RunOk({"ip", "addr", "add", "198.18.9.1/32", "dev", "lo"});
  std::string lockDir = Cat("/tmp/", velmo::testing::UniqueName("lbn"));
  mkdir(lockDir.c_str(), 0700);
  SetTraceSource(NewBpfSource({.lock_dir = lockDir}));
  int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);

  std::vector<std::unique_ptr<velmo::testing::Process>> servers, clients;
  for (int i = 0; i < 3; ++i) {
    auto sv = (*ns)->Start({"iperf3", "-s", "-B", "198.18.9.1", "-p", Cat(5299 + i)});
    if (!sv) return Cat("under load: ", sv.error().Text(), "\n");
    servers.push_back(std::move(*sv));
  }
  std::this_thread::sleep_for(500ms);

  // 10 programs watched: the 3 senders and 7 that send nothing.
  std::mutex mu;
  PIDSet watched;
  for (std::uint32_t i = 0; i < 7; ++i) watched.insert(4000000 + i);
  std::atomic<std::uint64_t> seen{0}, mine{0}, all{0};
  auto s = startSession(learnSlot, [&](packet p) {
    all.fetch_add(1, std::memory_order_relaxed);
    if (p.recv || p.proto != "udp" || p.dport < 5299 || p.dport > 5301 || p.size != 60) return;
    seen.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard l(mu);
    if (watched.count(p.pid)) mine.fetch_add(1, std::memory_order_relaxed);
  });
  if (!s) return Cat("under load: ", s.error().Text(), "\n");
  (*s)->narrow(std::vector<std::uint32_t>(watched.begin(), watched.end()));
  double c0 = ProcessCPU();
  KernelUse k0 = ProgramTime();
  auto t0 = std::chrono::steady_clock::now();
  // Three senders of 32-byte datagrams at 17.07 Mbit/s each: 200,000 a
  // second together (one iperf3 does not reach that alone).
  for (int i = 0; i < 3; ++i) {
    auto c = (*ns)->Start({"iperf3", "-u", "-c", "198.18.9.1", "-p", Cat(5299 + i), "-l", "32", "-b", "17066667",
                           "-t", "10"});
    if (!c) return Cat("under load: ", c.error().Text(), "\n");
    {
      std::lock_guard l(mu);
      watched.insert(static_cast<std::uint32_t>((*c)->Pid()));
      (*s)->narrow(std::vector<std::uint32_t>(watched.begin(), watched.end()));
    }
    clients.push_back(std::move(*c));
  }
  for (auto& c : clients) (void)c->Wait(20s);
  std::this_thread::sleep_for(500ms);
  auto r = (*s)->stop();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = ProcessCPU() - c0;
  KernelUse k1 = ProgramTime();
  double kernel = double(k1.ns - k0.ns) / 1e9;
  double packets = double(k1.packets - k0.packets);
  if (stats >= 0) close(stats);
  SetTraceSource(nullptr);
  rmdir(lockDir.c_str());
  std::string out = Cat("under load: the kernel trace, iperf3 UDP, 32-byte datagrams asked at 200000/s on loopback in "
                        "a namespace, 10 programs watched, ", FormatDouble(std::round(wall * 10) / 10), " s\n");
  if (!r) return out + Cat("  trace failed: ", r.error().Text(), "\n");
  // What the senders really sent, from their summaries.
  std::uint64_t sent = 0;
  for (auto& c : clients)
    for (auto line : Split(c->Output(), '\n'))
      if (line.find("sender") != std::string_view::npos)
        for (auto f : Fields(line))
          if (auto slash = f.find('/'); slash != std::string_view::npos && f.back() != 's')
            sent += ParseUint(f.substr(slash + 1)).value_or(0);
  double events = packets > 0 ? packets : double(all.load());
  out += Cat("  sent: ", sent, " datagrams, ", std::uint64_t(double(sent) / 10), " a second; events traced: ",
             all.load(), " (narrowed to the watched processes in the kernel); packets through the programs: ",
             std::uint64_t(packets), " (each datagram out and in, and the machine's own)\n");
  out += Cat("  the senders' datagrams seen: ", seen.load(), ", lost: ",
             sent > seen.load() ? sent - seen.load() : 0, "; of them with a watched sender's process: ", mine.load(),
             "\n");
  out += Cat("  cpu: this process ", FormatDouble(std::round(cpu / wall * 1000) / 10),
             " % of one core, the kernel programs ", FormatDouble(std::round(kernel / wall * 1000) / 10),
             " % (run-time statistics", stats >= 0 ? "" : " not available", ")\n");
  if (events > 0)
    out += Cat("  cpu per million packets through the programs: ", FormatDouble(std::round((cpu + kernel) / (events / 1e6) * 1e4) / 10),
               " ms (", FormatDouble(std::round(cpu / (events / 1e6) * 1e4) / 10), " ms in this process, ",
               FormatDouble(std::round(kernel / (events / 1e6) * 1e4) / 10), " ms in the kernel)\n");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = Cat("velmo-learn-bench\n", DecodePath(), UnderLoad());
  std::fputs(out.c_str(), stdout);
  if (argc > 1) {
    if (FILE* f = std::fopen(argv[1], "w")) {
      std::fputs(out.c_str(), f);
      std::fclose(f);
    }
  }
  return 0;
}
