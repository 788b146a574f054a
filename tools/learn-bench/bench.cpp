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
#include <bpf/libbpf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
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
    matched += p.count;
    counts[{AddrPort(p.daddr, p.dport), std::string(p.proto)}] += p.count;
  });
  if (!s) return Cat("decode path: ", s.error().Text(), "\n");
  while (!(*s)->ended().first) std::this_thread::sleep_for(10ms);
  (void)(*s)->stop();
  double cpu = src->last->cpu;
  SetTraceSource(nullptr);
  return Cat("decode path: ", kRecords, " records, ", matched, " of watched processes, ", counts.size(), " endpoints\n",
             "  cpu per million records: ", FormatDouble(std::round(cpu / (kRecords / 1e6) * 1e4) / 10), " ms\n");
}

double Seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of a running process (all its threads), from /proc.
double ProcCPU(pid_t pid) {
  std::ifstream in(Cat("/proc/", pid, "/stat"));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string_view> f = Fields(std::string_view(stat).substr(close + 1));
  // " S ppid ... utime stime": fields 14 and 15 of the line.
  if (f.size() < 13) return 0;
  return double(ParseUint(f[11]).value_or(0) + ParseUint(f[12]).value_or(0)) / double(sysconf(_SC_CLK_TCK));
}

// The packets the trace's flow maps had no room for, from the maps of the
// packet programs loaded since `before` (other traces may run here).
struct Spilled {
  std::uint64_t spilled = 0, lost = 0;
};
std::set<__u32> LoadedPrograms() {
  std::set<__u32> ids;
  for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) ids.insert(id);
  return ids;
}
Spilled KernelSpills(const std::set<__u32>& before) {
  Spilled sum;
  std::set<__u32> maps;
  for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    if (before.count(id)) continue;
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    __u32 mapIds[16];
    info.nr_map_ids = 16;
    info.map_ids = reinterpret_cast<std::uintptr_t>(mapIds);
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string_view(info.name) == "egress")
      for (__u32 i = 0; i < std::min<__u32>(info.nr_map_ids, 16); ++i) maps.insert(mapIds[i]);
    close(fd);
  }
  int cpus = libbpf_num_possible_cpus();
  for (__u32 id : maps) {
    int fd = bpf_map_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_map_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string_view(info.name) == "spills" && cpus > 0) {
      std::vector<std::uint64_t> v(static_cast<std::size_t>(cpus) * 3);
      __u32 zero = 0;
      if (bpf_map_lookup_elem(fd, &zero, v.data()) == 0)
        for (int c = 0; c < cpus; ++c) {
          sum.spilled += v[c * 3];
          sum.lost += v[c * 3 + 1];
        }
    }
    close(fd);
  }
  return sum;
}

// One run of the senders, with or without the trace.
struct Phase {
  std::string failed;
  double wall = 0;
  std::uint64_t sent = 0;
  double cpu = 0;  // this process, the senders and the servers
  // With the trace:
  double self = 0;  // this process alone
  std::uint64_t seen = 0, mine = 0, traced = 0, events = 0;
  Spilled spills;
  double PerMillion() const { return sent ? cpu / (double(sent) / 1e6) : 0; }
};

constexpr int kSeconds = 10;

Phase RunSenders(const velmo::testing::Netns& ns, const std::vector<pid_t>& servers, bool traced) {
  Phase out;
  std::mutex mu;
  PIDSet watched;  // 10 programs: the 3 senders and 7 that send nothing
  for (std::uint32_t i = 0; i < 7; ++i) watched.insert(4000000 + i);
  std::atomic<std::uint64_t> seen{0}, mine{0}, all{0}, events{0};
  std::set<__u32> before = LoadedPrograms();
  std::unique_ptr<traceSession> s;
  if (traced) {
    auto started = startSession(learnSlot, [&](packet p) {
      events.fetch_add(1, std::memory_order_relaxed);
      all.fetch_add(p.count, std::memory_order_relaxed);
      if (p.recv || p.proto != "udp" || p.dport < 5299 || p.dport > 5301) return;
      // A sender's first datagram is a 4-byte hello (32 bytes with the
      // headers), the others carry 32 bytes (60): how many of the packets
      // of an event are of 60 bytes.
      std::uint64_t over = p.size >= 32ull * p.count ? p.size - 32ull * p.count : 1;
      if (over % 28 != 0 || over / 28 > p.count) return;
      seen.fetch_add(over / 28, std::memory_order_relaxed);
      std::lock_guard l(mu);
      if (watched.count(p.pid)) mine.fetch_add(over / 28, std::memory_order_relaxed);
    });
    if (!started) {
      out.failed = started.error().Text();
      return out;
    }
    s = std::move(*started);
    s->narrow(std::vector<std::uint32_t>(watched.begin(), watched.end()));
  }
  rusage c0{};
  getrusage(RUSAGE_CHILDREN, &c0);
  double self0 = ProcessCPU(), srv0 = 0;
  for (pid_t pid : servers) srv0 += ProcCPU(pid);
  auto t0 = std::chrono::steady_clock::now();
  // Three senders of 32-byte datagrams at 17.07 Mbit/s each: 200,000 a
  // second together (one iperf3 does not reach that alone).
  std::vector<std::unique_ptr<velmo::testing::Process>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = ns.Start({"iperf3", "-u", "-c", "198.18.9.1", "-p", Cat(5299 + i), "-l", "32", "-b", "17066667", "-t",
                       Cat(kSeconds)});
    if (!c) {
      out.failed = c.error().Text();
      return out;
    }
    if (s) {
      std::lock_guard l(mu);
      watched.insert(static_cast<std::uint32_t>((*c)->Pid()));
      s->narrow(std::vector<std::uint32_t>(watched.begin(), watched.end()));
    }
    clients.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  for (auto& c : clients) (void)c->Wait(20s);
  if (s) {
    std::this_thread::sleep_for(300ms);
    if (auto r = s->stop(); !r) out.failed = r.error().Text();
    out.spills = KernelSpills(before);
  }
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage c1{};
  getrusage(RUSAGE_CHILDREN, &c1);
  double srv1 = 0;
  for (pid_t pid : servers) srv1 += ProcCPU(pid);
  out.self = ProcessCPU() - self0;
  out.cpu = out.self + (Seconds(c1) - Seconds(c0)) + (srv1 - srv0);
  s.reset();
  // What the senders really sent, from their summaries.
  for (auto& c : clients)
    for (auto line : Split(c->Output(), '\n'))
      if (line.find("sender") != std::string_view::npos)
        for (auto f : Fields(line))
          if (auto slash = f.find('/'); slash != std::string_view::npos && f.back() != 's')
            out.sent += ParseUint(f.substr(slash + 1)).value_or(0);
  out.seen = seen;
  out.mine = mine;
  out.traced = all;
  out.events = events;
  return out;
}

std::string UnderLoad() {
  if (!velmo::testing::CanUseNetns()) return "under load: skipped (needs root and ip)\n";
  auto ns = velmo::testing::Netns::Create(velmo::testing::UniqueName("lbn"));
  if (!ns) return Cat("under load: ", ns.error().Text(), "\n");
  (void)(*ns)->RunOk({"ip", "addr", "add", "198.18.9.1/32", "dev", "lo"});
  std::string lockDir = Cat("/tmp/", velmo::testing::UniqueName("lbn"));
  mkdir(lockDir.c_str(), 0700);
  SetTraceSource(NewBpfSource({.lock_dir = lockDir}));

  std::vector<std::unique_ptr<velmo::testing::Process>> servers;
  std::vector<pid_t> serverPids;
  for (int i = 0; i < 3; ++i) {
    auto sv = (*ns)->Start({"iperf3", "-s", "-B", "198.18.9.1", "-p", Cat(5299 + i)});
    if (!sv) return Cat("under load: ", sv.error().Text(), "\n");
    serverPids.push_back((*sv)->Pid());
    servers.push_back(std::move(*sv));
  }
  std::this_thread::sleep_for(500ms);
  // The cost of the trace is what the same load takes more with it: this
  // process, the senders and the servers (the kernel programs run in their
  // contexts, a loopback packet's receive mostly too). The two runs
  // alternate, twice, against the machine's other work.
  std::vector<Phase> plain, traced;
  for (int round = 0; round < 2; ++round) {
    plain.push_back(RunSenders(**ns, serverPids, false));
    traced.push_back(RunSenders(**ns, serverPids, true));
  }
  SetTraceSource(nullptr);
  rmdir(lockDir.c_str());

  auto ms = [](double seconds) { return FormatDouble(std::round(seconds * 1e4) / 10); };
  std::string out = Cat("under load: iperf3 UDP, 32-byte datagrams asked at 200000/s for ", kSeconds,
                        " s on loopback in a namespace; 10 programs watched (the 3 senders and 7 silent)\n");
  double plainCost = 0, tracedCost = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const Phase& a = plain[i];
    const Phase& b = traced[i];
    if (!a.failed.empty() || !b.failed.empty()) return out + Cat("  failed: ", a.failed, b.failed, "\n");
    std::uint64_t lost = b.sent > b.seen ? b.sent - b.seen : 0;
    out += Cat("  round ", i + 1, ": without the trace ", a.sent / kSeconds, " datagrams a second, ", ms(a.PerMillion()),
               " ms of cpu per million (this process, senders, servers); with it ", b.sent / kSeconds, " a second, ",
               ms(b.PerMillion()), " ms\n");
    out += Cat("    traced: ", b.traced, " packets in ", b.events, " events; the senders' datagrams seen ", b.seen,
               " of ", b.sent, ", lost ", lost, " (goal: 0), ", b.mine, " of them with their sender's process; the "
               "kernel passed ", b.spills.spilled, " alone for want of room in its flow map and lost ", b.spills.lost,
               "; this process ", ms(b.self / (double(b.sent) / 1e6)), " ms per million\n");
    plainCost += a.PerMillion();
    tracedCost += b.PerMillion();
  }
  double extra = (tracedCost - plainCost) / double(plain.size());
  out += Cat("  the trace's cost: ", ms(extra), " ms of cpu per million datagrams (goal: under 100 ms), ",
             FormatDouble(std::round(extra * 0.2 * 1000) / 10), " % of one core at 200000 a second (goal: under 2 %)\n");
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
