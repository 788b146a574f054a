// Measures the network trace and writes its figures (see bench.sh).
//
// First the headline: the whole cost of a watch of 10 programs (the kernel
// programs and this process) while 3 of them send 200,000 datagrams a
// second and programs not watched send as many again, beside the same watch
// with none sending and with only the watched sending (WholeCost); then the
// start and stop of the kernel trace, their wall and processor time, the
// first of a source apart (StartStop); the 3 s watches' counts (Windows);
// then:
//
// 1. The path of every record, from the source to a WatchAny-like callback
//    with 10 programs' processes watched: processor time per million records
//    of a source that hands out records as fast as it can.
// 2. The Linux kernel trace while iperf3 sends 200,000 UDP packets a second
//    over loopback in a namespace made for the run, with 10 programs'
//    processes watched: the senders' datagrams the trace saw against those
//    they sent, and the processor time per million datagrams of the kernel
//    programs (their run-time statistics) and of the trace's processing
//    thread, beside a packet program that does nothing on the same hooks
//    (what the statistics count around any program there), with the load
//    average before and after; what a pass through a hook costs, split into
//    the statistics' own clock reads, entering the hooks' programs and the
//    trace's own work, from two programs that do nothing measured alone on
//    the hooks under the same load before the trace; and the packet
//    program's own time per packet through the kernel's test run.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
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
#include "base/procfile_linux.h"
#include "testing/cgroup.h"
#include "testing/netns.h"

using namespace velmo;
using namespace velmo::learn;
using namespace std::chrono_literals;

namespace {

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

// Processor time of the threads of this process that are not in `before`.
std::set<std::string> Threads() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(e.path().filename());
  return out;
}
double ThreadsCPU(const std::set<std::string>& before) {
  double sum = 0;
  for (const std::string& tid : Threads())
    if (!before.count(tid)) {
      std::ifstream in(Cat("/proc/self/task/", tid, "/stat"));
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::vector<std::string_view> f = Fields(std::string_view(stat).substr(close + 1));
      if (f.size() >= 13)
        sum += double(ParseUint(f[11]).value_or(0) + ParseUint(f[12]).value_or(0)) / double(sysconf(_SC_CLK_TCK));
    }
  return sum;
}

// Run time and runs of each of the trace's programs loaded since `before`
// (while the run-time statistics are on).
struct ProgramUse {
  std::uint64_t ns = 0, runs = 0;
};
std::map<std::string, ProgramUse> ProgramTimes(const std::set<__u32>& before) {
  static const std::set<std::string> ours = {"ingress",  "egress",      "sock_create", "connect4", "sendmsg4",
                                             "recvmsg4", "owners_walk", "tcp_send",    "tcp_recv",
                                             "tcp_recv_entry", "tcp_recv_any", "ingress_scoped", "egress_scoped"};
  std::map<std::string, ProgramUse> out;
  for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    if (before.count(id)) continue;
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && ours.count(info.name)) {
      out[info.name].ns += info.run_time_ns;
      out[info.name].runs += info.run_cnt;
    }
    close(fd);
  }
  return out;
}

// The programs this process holds (their descriptors' fdinfo names them),
// by id with their names: a source keeps its programs loaded between
// traces, and other processes may load programs of the same names.
std::map<__u32, std::string> OwnPrograms() {
  std::map<__u32, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("prog_id:", 0) == 0) {
        auto id = ParseUint(Fields(std::string_view(line).substr(8))[0]);
        if (!id) continue;
        int fd = bpf_prog_get_fd_by_id(static_cast<__u32>(*id));
        if (fd < 0) continue;
        bpf_prog_info info{};
        __u32 len = sizeof info;
        if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) out[static_cast<__u32>(*id)] = info.name;
        close(fd);
      }
  }
  return out;
}

// Run time and runs of the trace's programs this process holds.
std::map<std::string, ProgramUse> OwnProgramTimes() {
  std::set<__u32> others;
  for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) others.insert(id);
  for (const auto& [id, name] : OwnPrograms()) others.erase(id);
  return ProgramTimes(others);
}

// Whether this process's program on socket creation is attached: a trace
// runs (its packet programs wait for a watched process to be found).
bool OwnTraceAttached() {
  std::set<__u32> egress;
  for (const auto& [id, name] : OwnPrograms())
    if (name == "sock_create") egress.insert(id);
  for (__u32 id = 0; bpf_link_get_next_id(id, &id) == 0;) {
    int fd = bpf_link_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_link_info link{};
    __u32 len = sizeof link;
    bool ours = bpf_obj_get_info_by_fd(fd, &link, &len) == 0 && egress.count(link.prog_id);
    close(fd);
    if (ours) return true;
  }
  return false;
}

std::map<std::string, ProgramUse> Less(std::map<std::string, ProgramUse> a, const std::map<std::string, ProgramUse>& b) {
  for (auto& [name, u] : a)
    if (auto it = b.find(name); it != b.end()) u.ns -= it->second.ns, u.runs -= it->second.runs;
  return a;
}

// The packet program's own cost per packet, run by the kernel on a made-up
// IPv4 UDP datagram of a socket it makes (BPF_PROG_TEST_RUN): the time the
// kernel measures around a million runs, without its scheduling.
std::string EgressAlone(const std::set<__u32>& before) {
  int prog = -1;
  for (__u32 id = 0; prog < 0 && bpf_prog_get_next_id(id, &id) == 0;) {
    if (before.count(id)) continue;
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string_view(info.name) == "egress")
      prog = fd;
    else
      close(fd);
  }
  if (prog < 0) return "no packet program found";
  std::uint8_t pkt[14 + 20 + 8 + 32] = {};
  pkt[12] = 0x08;  // Ethernet: IPv4
  std::uint8_t* ip = pkt + 14;
  ip[0] = 0x45;
  ip[3] = sizeof pkt - 14;
  ip[8] = 64;
  ip[9] = 17;
  const std::uint8_t src[4] = {198, 18, 99, 1}, dst[4] = {198, 18, 99, 2};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  std::uint8_t* udp = ip + 20;
  udp[0] = 0xC3, udp[1] = 0x50, udp[2] = 0x1B, udp[3] = 0x58, udp[5] = 40;
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = pkt, .data_size_in = sizeof pkt, .repeat = 1000000);
  int e = bpf_prog_test_run_opts(prog, &opts);
  close(prog);
  if (e != 0) return Cat("test run: ", std::strerror(errno));
  return Cat(opts.duration, " ns");
}

// A packet program that does nothing, attached beside the trace's to the
// same hooks: what the run-time statistics give for it is what they count
// around any program there (their own clock reads, and the interrupts and
// the hypervisor's pauses that fall inside a run) rather than its work.
struct Idle {
  int cgroup = -1, progs[2] = {-1, -1}, links[2] = {-1, -1};  // egress, ingress
  explicit Idle(const char* name = "idle") {
    std::ifstream in("/proc/self/mountinfo");
    std::string mounts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string root = CgroupRoot(mounts);
    if (root.empty()) return;
    cgroup = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup < 0) return;
    bpf_insn code[] = {{.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .imm = 1},
                       {.code = BPF_JMP | BPF_EXIT}};
    const bpf_attach_type hooks[2] = {BPF_CGROUP_INET_EGRESS, BPF_CGROUP_INET_INGRESS};
    for (int i = 0; i < 2; ++i) {
      progs[i] = bpf_prog_load(BPF_PROG_TYPE_CGROUP_SKB, Cat(name, i ? "_in" : "_out").c_str(), "GPL", code, 2, nullptr);
      if (progs[i] >= 0) links[i] = bpf_link_create(progs[i], cgroup, hooks[i], nullptr);
    }
  }
  ~Idle() {
    for (int i = 0; i < 2; ++i) {
      if (links[i] >= 0) close(links[i]);
      if (progs[i] >= 0) close(progs[i]);
    }
    if (cgroup >= 0) close(cgroup);
  }
  ProgramUse Use(int i) const {
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (links[i] < 0 || bpf_obj_get_info_by_fd(progs[i], &info, &len) != 0) return {};
    return {info.run_time_ns, info.run_cnt};
  }
};

// The share of the processors' time the hypervisor gave to others (steal in
// /proc/stat), and the time counted there, in ticks.
std::pair<std::uint64_t, std::uint64_t> Steal() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  std::uint64_t v[10] = {}, total = 0;
  in >> cpu;
  for (auto& x : v) in >> x;
  for (std::uint64_t x : v) total += x;
  return {v[7], total};
}

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 3) return "?";
  return Cat(FormatDouble(std::round(load[0] * 10) / 10), " ", FormatDouble(std::round(load[1] * 10) / 10), " ",
             FormatDouble(std::round(load[2] * 10) / 10));
}

constexpr int kSeconds = 10;

// This program's own file, for the helpers below that it runs as other
// processes.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The helpers, run as processes of their own by this program (argv[1] is
// the helper's name): "sendto PORT RATE SECONDS" sends RATE datagrams of 32
// bytes a second to 198.18.9.1:PORT by sendto on one unconnected socket;
// "sink PORT" takes the datagrams to 198.18.9.1:PORT; "hold N" keeps N UDP
// sockets open. Each ends with the process that started it.
int Helper(int argc, char** argv) {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string_view what = argv[1];
  auto num = [&](int i) { return i < argc ? ParseUint(argv[i], UINT32_MAX).value_or(0) : 0; };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(num(2)));
  to.sin_addr.s_addr = htonl(0xC6120901);  // 198.18.9.1
  if (what == "hold") {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    for (std::uint64_t i = 0; i < num(2); ++i)
      if (socket(AF_INET, SOCK_DGRAM, 0) < 0) return 1;
    std::puts("held");
    std::fflush(stdout);
    pause();
    return 0;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  if (what == "sink") {
    if (bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    char buf[2048];
    while (recv(fd, buf, sizeof buf, 0) >= 0) {
    }
    return 0;
  }
  if (what != "sendto") return 2;
  const std::uint64_t rate = num(3), seconds = num(4);
  char payload[32] = {};
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  // A thousandth of the rate each millisecond.
  for (std::uint64_t ms = 0; ms < seconds * 1000; ++ms) {
    for (std::uint64_t k = rate * ms / 1000; k < rate * (ms + 1) / 1000; ++k)
      (void)sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return 0;
}
constexpr int kFloorSeconds = 4;

double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The whole cost of watching 10 programs the way live learning and the
// learn flow do (WatchAny: the kernel trace, the rebuilds of the watched
// processes, the counting): this process's processor time, and the kernel
// programs' run time less what the run-time statistics count around each
// run (the second of two programs that do nothing, beside them on the same
// hooks): with none of the watched programs sending, while three of them
// send 200,000 datagrams a second, and while besides three programs not
// watched send as many again, each sender in a cgroup of its own as a
// desktop starts programs (the headline: the whole cost, kernel programs and
// this process), and the last again with every sender in this process's
// cgroup, where the trace's programs see every packet.
std::string WholeCost() {
  if (!velmo::testing::CanUseNetns()) return "whole cost: skipped (needs root and ip)\n";
  auto ns = velmo::testing::Netns::Create(velmo::testing::UniqueName("lbw"));
  if (!ns) return Cat("whole cost: ", ns.error().Text(), "\n");
  (void)(*ns)->RunOk({"ip", "addr", "add", "198.18.9.1/32", "dev", "lo"});
  std::string dir = Cat("/tmp/", velmo::testing::UniqueName("lbw"));
  mkdir(dir.c_str(), 0700);
  SetTraceSource(NewBpfSource({.lock_dir = dir}));
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string link = Cat(dir, "/velmo-send", i);
    (void)symlink("/usr/bin/iperf3", link.c_str());
    names.push_back(Cat("velmo-send", i));
  }
  // The same names for senders by sendto (this program's helper).
  std::string byAddress = Cat(dir, "/sendto");
  mkdir(byAddress.c_str(), 0700);
  for (int i = 0; i < 3; ++i) (void)symlink(SelfPath().c_str(), Cat(byAddress, "/velmo-send", i).c_str());
  for (int i = 0; i < 7; ++i) names.push_back(Cat("velmo-silent", i));
  // Watched programs that run and send nothing.
  for (int i = 0; i < 3; ++i) (void)symlink("/usr/bin/sleep", Cat(dir, "/velmo-silent", i).c_str());
  std::vector<std::unique_ptr<velmo::testing::Process>> servers;
  for (int i = 0; i < 6; ++i) {  // the watched senders', then the others'
    auto sv = (*ns)->Start({"iperf3", "-s", "-B", "198.18.9.1", "-p", Cat(5399 + i)});
    if (!sv) return Cat("whole cost: ", sv.error().Text(), "\n");
    servers.push_back(std::move(*sv));
    auto sink = (*ns)->Start({SelfPath(), "sink", Cat(5600 + i)});
    if (!sink) return Cat("whole cost: ", sink.error().Text(), "\n");
    servers.push_back(std::move(*sink));
  }
  std::this_thread::sleep_for(500ms);

  struct Figures {
    double ours = 0, kernel = 0, seconds = 0, whole = 0, wholeSeconds = 0;
    std::uint64_t packets = 0;
    std::string err, load, each;
  };
  // Each sender in a cgroup of its own, as a desktop starts each program in
  // its own; or, shared, all of them in this process's.
  std::string tree = CgroupRoot(ReadProcFile("/proc/self/mountinfo", 1u << 20));
  std::string apartErr;
  // The senders by sendto (unconnected UDP, which the address hooks see
  // besides the packet programs): the others, or the watched too.
  enum Case { kQuiet, kWatched, kBoth, kShared, kOthersSendto, kAllSendto, kIdleSendto };
  auto measure = [&](Case what) -> Figures {
    Figures f;
    int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
    Idle first("whole1"), second("whole2");
    std::vector<std::unique_ptr<velmo::testing::Process>> senders;
    Result<std::vector<Found>> r = Fail(Errc::Invalid, "not run");
    std::string load0 = LoadAverage();
    double w0 = ProcessCPU();
    auto start = std::chrono::steady_clock::now();
    std::thread watcher([&] { r = WatchAny(Context::Background(), names, std::chrono::seconds(kSeconds)); });
    // Once the trace runs: its programs are attached.
    for (int i = 0; i < 500 && !OwnTraceAttached(); ++i) std::this_thread::sleep_for(10ms);
    ProgramUse s0[2] = {second.Use(0), second.Use(1)};
    std::map<std::string, ProgramUse> p0 = OwnProgramTimes();
    double c0 = ProcessCPU();
    auto t0 = std::chrono::steady_clock::now();
    // Each waits for the go-ahead, then becomes its sender: by then it is
    // in its cgroup.
    std::string go = Cat(dir, "/go");
    unlink(go.c_str());
    std::vector<std::unique_ptr<velmo::testing::Cgroup>> groups;
    for (int i = 0; what != kQuiet && i < (what == kWatched ? 3 : 6); ++i) {
      // The watched ones through their links' names, the others as iperf3
      // or this program's sender.
      bool bySendto = what == kAllSendto || (i >= 3 && (what == kOthersSendto || what == kIdleSendto));
      std::vector<std::string> argv = {"sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; shift; exec \"$@\"",
                                        "sh", go};
      std::vector<std::string> rest =
          what == kIdleSendto && i < 3 ? std::vector<std::string>{Cat(dir, "/velmo-silent", i), Cat(kSeconds - 2)}
          : bySendto ? std::vector<std::string>{i < 3 ? Cat(byAddress, "/velmo-send", i) : SelfPath(), "sendto",
                                              Cat(5600 + i), "66667", Cat(kSeconds - 2)}
                   : std::vector<std::string>{i < 3 ? Cat(dir, "/velmo-send", i) : std::string("iperf3"),
                                              "-u", "-c", "198.18.9.1", "-p", Cat(5399 + i), "-l", "32", "-b",
                                              "17066667", "-t", Cat(kSeconds - 2)};
      argv.insert(argv.end(), rest.begin(), rest.end());
      auto c = (*ns)->Start(argv);
      if (!c) continue;
      if (what != kShared) {
        auto g = velmo::testing::Cgroup::Create(tree, velmo::testing::UniqueName(Cat("velmo-bench", i)));
        if (g && (*g)->Add((*c)->Pid())) groups.push_back(std::move(*g));
        else apartErr = g ? "a sender could not be moved into its cgroup" : g.error().Text();
      }
      senders.push_back(std::move(*c));
    }
    if (what != kQuiet) std::ofstream(go).put('1');
    // The trace's programs, read while they are still attached.
    std::this_thread::sleep_until(start + std::chrono::seconds(kSeconds) - 300ms);
    std::map<std::string, ProgramUse> p1 = Less(OwnProgramTimes(), p0);
    ProgramUse s1[2] = {second.Use(0), second.Use(1)};
    f.ours = ProcessCPU() - c0;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    watcher.join();
    f.whole = ProcessCPU() - w0;
    f.wholeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (stats >= 0) close(stats);
    for (auto& c : senders) (void)c->Wait(20s);
    groups.clear();
    unlink(go.c_str());
    f.load = Cat(load0, " before, ", LoadAverage(), " after");
    double clock = 0;  // the statistics' own share of each run, from the second idle program
    std::uint64_t runs = s1[0].runs - s0[0].runs + s1[1].runs - s0[1].runs;
    if (runs > 0) clock = double(s1[0].ns - s0[0].ns + s1[1].ns - s0[1].ns) / double(runs) * 1e-9;
    for (const auto& [name, u] : p1) {
      f.kernel += std::max(0.0, double(u.ns) * 1e-9 - clock * double(u.runs));
      if (u.runs > 0) f.each += Cat(f.each.empty() ? "" : ", ", name, " ", u.runs, " runs of ", u.ns / u.runs, " ns");
    }
    if (!r) f.err = r.error().Text();
    else
      for (const Found& x : *r)
        if (x.Proto == "udp" && ((x.Addr.Port() >= 5399 && x.Addr.Port() <= 5404) ||
                                 (x.Addr.Port() >= 5600 && x.Addr.Port() <= 5605)))
          f.packets += std::uint64_t(x.Packets);
    return f;
  };
  Figures idle = measure(kQuiet);
  Figures load = measure(kWatched);
  Figures both = measure(kBoth);
  Figures shared = measure(kShared);
  Figures othersSendto = measure(kOthersSendto);
  Figures allSendto = measure(kAllSendto);
  Figures idleSendto = measure(kIdleSendto);
  servers.clear();
  SetTraceSource(nullptr);
  for (int i = 0; i < 3; ++i) {
    unlink(Cat(dir, "/velmo-send", i).c_str());
    unlink(Cat(byAddress, "/velmo-send", i).c_str());
    unlink(Cat(dir, "/velmo-silent", i).c_str());
  }
  rmdir(byAddress.c_str());
  rmdir(dir.c_str());
  auto pct = [](double s, double wall) { return FormatDouble(std::round(s / wall * 1000) / 10); };
  auto pct2 = [](double s, double wall) { return FormatDouble(std::round(s / wall * 10000) / 100); };
  std::string out =
      Cat("whole cost (headline): ", pct(both.ours + both.kernel, both.seconds),
          " % of one core (goal: under 2 %), the kernel programs and this process, watching 10 programs while 3 of "
          "them send 200000 datagrams a second and 3 programs not watched as many again, each in a cgroup of its own",
          apartErr.empty() ? "" : Cat(" (not so: ", apartErr, ")"), "\n",
          "whole cost: the kernel trace's programs and this process, WatchAny of 10 programs for ", kSeconds,
          " s, while the trace runs (starting and stopping it apart); the machine: ",
          std::thread::hardware_concurrency(), " processors\n");
  if (!idle.err.empty()) out += Cat("  idle: ", idle.err, "\n");
  out += Cat("  with none of them sending: ", pct2(idle.ours + idle.kernel, idle.seconds),
             " % of one core (goal: under 0.2 %): this process ", pct2(idle.ours, idle.seconds),
             " %, the kernel programs (every packet of this machine) ", pct2(idle.kernel, idle.seconds),
             " %; load average ", idle.load, "\n");
  if (!load.err.empty()) out += Cat("  under load: ", load.err, "\n");
  out += Cat("  3 of them sending 200000 datagrams a second: ", pct(load.ours + load.kernel, load.seconds),
             " % of one core (goal: under 2 %): this process ", pct(load.ours, load.seconds),
             " %, the kernel programs ", pct(load.kernel, load.seconds), " %; ", load.packets,
             " datagrams counted for them; load average ", load.load, "\n");
  if (!both.err.empty()) out += Cat("  with others: ", both.err, "\n");
  out += Cat("  and 3 programs not watched sending as many again: ", pct(both.ours + both.kernel, both.seconds),
             " % of one core (goal: under 2 %): this process ", pct(both.ours, both.seconds),
             " %, the kernel programs ", pct(both.kernel, both.seconds), " %; ", both.packets,
             " datagrams counted for the watched (none of the others'); load average ", both.load, "\n",
             "    the programs (run-time statistics, their own clock reads included): ", both.each, "\n");
  if (!shared.err.empty()) out += Cat("  all in one cgroup: ", shared.err, "\n");
  out += Cat("  the same with every sender in this process's cgroup (the trace's programs see every packet there): ",
             pct(shared.ours + shared.kernel, shared.seconds), " % of one core: this process ",
             pct(shared.ours, shared.seconds), " %, the kernel programs ", pct(shared.kernel, shared.seconds), " %; ",
             shared.packets, " datagrams counted for the watched; load average ", shared.load, "\n",
             "    the programs: ", shared.each, "\n");
  auto sendtoLine = [&](const char* what, const Figures& f, const char* goal) {
    if (!f.err.empty()) out += Cat("  ", what, ": ", f.err, "\n");
    out += Cat("  ", what, ": ", pct2(f.ours + f.kernel, f.seconds), " % of one core (goal: under ", goal,
               "): this process ", pct2(f.ours, f.seconds), " %, the kernel programs ", pct2(f.kernel, f.seconds), " %; ",
               f.packets, " datagrams counted for the watched; load average ", f.load, "\n",
               "    the programs: ", f.each.empty() ? "none ran" : f.each, "\n");
  };
  out += "sendto (unconnected UDP, 200000 datagrams a second each side, each sender in a cgroup of its own):\n";
  sendtoLine("the watched sending on connected sockets, 3 programs not watched by sendto", othersSendto, "2 %");
  sendtoLine("the watched and the others all by sendto", allSendto, "2 %");
  sendtoLine("3 of the watched running and sending nothing, 3 programs not watched by sendto", idleSendto, "0.2 %");
  out += Cat("  this process over the whole call, its start and stop too: ", pct2(idle.whole, idle.wholeSeconds),
             " % of one core with none sending, ", pct2(load.whole, load.wholeSeconds), " % under load, ",
             pct2(both.whole, both.wholeSeconds), " % with the others\n");
  return out;
}

// What 3 s watches count of a program that sends 50 datagrams a second:
// the window is the trace's own, so each counts about 150.
std::string Windows() {
  if (!velmo::testing::CanUseNetns()) return "3 s watches: skipped (needs root and ip)\n";
  auto ns = velmo::testing::Netns::Create(velmo::testing::UniqueName("lbp"));
  if (!ns) return Cat("3 s watches: ", ns.error().Text(), "\n");
  (void)(*ns)->RunOk({"ip", "addr", "add", "198.18.9.1/32", "dev", "lo"});
  std::string dir = Cat("/tmp/", velmo::testing::UniqueName("lbp"));
  mkdir(dir.c_str(), 0700);
  SetTraceSource(NewBpfSource({.lock_dir = dir}));
  std::string link = Cat(dir, "/velmo-pace");
  (void)symlink("/usr/bin/python3", link.c_str());
  auto sender = (*ns)->Start({link, "-c",
                              "import socket, time\n"
                              "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "t = time.monotonic()\n"
                              "for i in range(50 * 60):\n"
                              "    u.sendto(b'x', ('198.18.9.1', 7300)); t += 0.02\n"
                              "    time.sleep(max(0, t - time.monotonic()))\n"});
  std::string out = "3 s watches of a program sending 50 datagrams a second (about 150 each):";
  if (!sender) out += Cat(" ", sender.error().Text());
  for (int i = 0; sender && i < 8; ++i) {
    if (i == 0) std::this_thread::sleep_for(500ms);
    auto r = Watch(Context::Background(), "velmo-pace", 3s);
    std::int64_t n = 0;
    if (r)
      for (const Found& f : *r) n += f.Packets;
    out += r ? Cat(" ", n) : Cat(" (", r.error().Text(), ")");
  }
  sender = Fail(Errc::Closed, "done");
  SetTraceSource(nullptr);
  unlink(link.c_str());
  rmdir(dir.c_str());
  return out + "\n";
}

std::string UnderLoad() {
  if (!velmo::testing::CanUseNetns()) return "under load: skipped (needs root and ip)\n";
  auto ns = velmo::testing::Netns::Create(velmo::testing::UniqueName("lbn"));
  if (!ns) return Cat("under load: ", ns.error().Text(), "\n");
  (void)(*ns)->RunOk({"ip", "addr", "add", "198.18.9.1/32", "dev", "lo"});
  std::string lockDir = Cat("/tmp/", velmo::testing::UniqueName("lbn"));
  mkdir(lockDir.c_str(), 0700);
  SetTraceSource(NewBpfSource({.lock_dir = lockDir}));
  std::vector<std::unique_ptr<velmo::testing::Process>> servers, clients;
  for (int i = 0; i < 3; ++i) {
    auto sv = (*ns)->Start({"iperf3", "-s", "-B", "198.18.9.1", "-p", Cat(5299 + i)});
    if (!sv) return Cat("under load: ", sv.error().Text(), "\n");
    servers.push_back(std::move(*sv));
  }
  std::this_thread::sleep_for(500ms);
  // Three senders of 32-byte datagrams at 17.07 Mbit/s each: 200,000 a
  // second together (one iperf3 does not reach that alone).
  auto send = [&](int seconds) -> Result<std::vector<std::unique_ptr<velmo::testing::Process>>> {
    std::vector<std::unique_ptr<velmo::testing::Process>> out;
    for (int i = 0; i < 3; ++i) {
      auto c = (*ns)->Start({"iperf3", "-u", "-c", "198.18.9.1", "-p", Cat(5299 + i), "-l", "32", "-b", "17066667",
                             "-t", Cat(seconds)});
      if (!c) return Fail(c.error());
      out.push_back(std::move(*c));
    }
    return out;
  };

  // The floor, before the trace: two programs that do nothing, alone on the
  // hooks under the same load. The second one's runs are what the run-time
  // statistics count around any program (their own clock reads); the first
  // one's also what entering the hooks' programs costs, cold.
  ProgramUse floorUse[2][2];  // first, second; egress, ingress
  {
    int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
    Idle first("floor1"), second("floor2");
    ProgramUse u0[2][2] = {{first.Use(0), first.Use(1)}, {second.Use(0), second.Use(1)}};
    auto senders = send(kFloorSeconds);
    if (!senders) return Cat("under load: ", senders.error().Text(), "\n");
    for (auto& c : *senders) (void)c->Wait(20s);
    ProgramUse u1[2][2] = {{first.Use(0), first.Use(1)}, {second.Use(0), second.Use(1)}};
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 2; ++i) floorUse[k][i] = {u1[k][i].ns - u0[k][i].ns, u1[k][i].runs - u0[k][i].runs};
    if (stats >= 0) close(stats);
  }

  std::mutex mu;
  PIDSet watched;  // 10 programs: the 3 senders and 7 that send nothing
  for (std::uint32_t i = 0; i < 7; ++i) watched.insert(4000000 + i);
  std::atomic<std::uint64_t> seen{0}, mine{0}, all{0}, events{0};
  std::set<__u32> before = LoadedPrograms();
  std::set<std::string> threads = Threads();
  int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
  auto s = startSession(learnSlot, [&](packet p) {
    events.fetch_add(1, std::memory_order_relaxed);
    all.fetch_add(p.count, std::memory_order_relaxed);
    if (p.recv || p.proto != "udp" || p.dport < 5299 || p.dport > 5301) return;
    // A sender's first datagram is a 4-byte hello, the others carry 32
    // bytes: how many of the packets of an event are of 32 bytes.
    std::uint64_t over = p.size >= 4ull * p.count ? p.size - 4ull * p.count : 1;
    if (over % 28 != 0 || over / 28 > p.count) return;
    seen.fetch_add(over / 28, std::memory_order_relaxed);
    std::lock_guard l(mu);
    if (watched.count(p.pid)) mine.fetch_add(over / 28, std::memory_order_relaxed);
  });
  if (!s) return Cat("under load: ", s.error().Text(), "\n");
  (*s)->narrow(std::vector<std::uint32_t>(watched.begin(), watched.end()));
  Idle idle;
  std::string load0 = LoadAverage();
  auto steal0 = Steal();
  ProgramUse idle0[2] = {idle.Use(0), idle.Use(1)};
  auto p0 = ProgramTimes(before);
  double u0 = ThreadsCPU(threads);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto c = (*ns)->Start({"iperf3", "-u", "-c", "198.18.9.1", "-p", Cat(5299 + i), "-l", "32", "-b", "17066667",
                           "-t", Cat(kSeconds)});
    if (!c) return Cat("under load: ", c.error().Text(), "\n");
    {
      std::lock_guard l(mu);
      watched.insert(static_cast<std::uint32_t>((*c)->Pid()));
      (*s)->narrow(std::vector<std::uint32_t>(watched.begin(), watched.end()));
    }
    clients.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  for (auto& c : clients) (void)c->Wait(20s);
  std::this_thread::sleep_for(300ms);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double user = ThreadsCPU(threads) - u0;  // the trace's processing thread
  auto p1 = ProgramTimes(before);
  ProgramUse idle1[2] = {idle.Use(0), idle.Use(1)};
  auto steal1 = Steal();
  std::string load1 = LoadAverage();
  if (stats >= 0) close(stats);
  std::string alone = EgressAlone(before);
  Spilled spills = KernelSpills(before);
  auto r = (*s)->stop();
  s->reset();
  SetTraceSource(nullptr);
  rmdir(lockDir.c_str());
  double steal = steal1.second > steal0.second
                     ? double(steal1.first - steal0.first) / double(steal1.second - steal0.second) * 100
                     : 0;

  std::string out = Cat("under load: the kernel trace, iperf3 UDP, 32-byte datagrams asked at 200000/s for ", kSeconds,
                        " s on loopback in a namespace, 10 programs watched (the 3 senders and 7 silent)\n",
                        "  the machine: ", std::thread::hardware_concurrency(), " processors, load average (1, 5, 15 "
                        "min) ", load0, " before and ", load1, " after, ", FormatDouble(std::round(steal * 10) / 10),
                        " % of the processors' time taken by the hypervisor meanwhile\n");
  if (!r) return out + Cat("  trace failed: ", r.error().Text(), "\n");
  std::uint64_t sent = 0;  // from the senders' summaries
  for (auto& c : clients)
    for (auto line : Split(c->Output(), '\n'))
      if (line.find("sender") != std::string_view::npos)
        for (auto f : Fields(line))
          if (auto slash = f.find('/'); slash != std::string_view::npos && f.back() != 's')
            sent += ParseUint(f.substr(slash + 1)).value_or(0);
  std::uint64_t lost = sent > seen.load() ? sent - seen.load() : 0;
  out += Cat("  sent ", sent, " datagrams, ", sent / kSeconds, " a second; traced ", all.load(), " packets in ",
             events.load(), " events (the kernel counts each flow)\n");
  out += Cat("  events lost: ", lost, " of the senders' datagrams (goal: 0); ", mine.load(),
             " came with their sender's process; the kernel passed ", spills.spilled,
             " alone for want of room in its flow map and lost ", spills.lost, "\n");
  double kernel = 0;
  std::uint64_t allRuns = 0;
  std::string each;
  for (const auto& [name, u1] : p1) {
    ProgramUse u = u1;
    if (auto it = p0.find(name); it != p0.end()) u.ns -= it->second.ns, u.runs -= it->second.runs;
    kernel += double(u.ns) / 1e9;
    allRuns += u.runs;
    if (u.runs > 0) each += Cat(each.empty() ? "" : ", ", name, " ", u.runs, " runs of ", u.ns / u.runs, " ns");
  }
  double m = double(sent) / 1e6;
  auto ms = [](double seconds) { return FormatDouble(std::round(seconds * 1e4) / 10); };
  if (m > 0) {
    // The statistics' own clock reads around each run, from the second of
    // the two programs that do nothing measured before the trace.
    std::uint64_t floorRuns = floorUse[1][0].runs + floorUse[1][1].runs;
    double clock = floorRuns ? double(floorUse[1][0].ns + floorUse[1][1].ns) / double(floorRuns) * 1e-9 : 0.0;
    double net = std::max(0.0, kernel - clock * double(allRuns));
    double perMillion = (net + user) / m;
    out += Cat("  cpu per million datagrams: ", ms(perMillion), " ms (goal: under 100 ms), ",
               FormatDouble(std::round(perMillion * 0.2 * 1000) / 10),
               " % of one core at 200000 a second (goal: under 2 %): the kernel programs ", ms(net / m),
               " ms (", ms(kernel / m), " ms by the run-time statistics, less their own clock reads around each of ",
               allRuns, " runs), the trace's thread ", ms(user / m), " ms\n");
    out += Cat("  the programs: ", each, "\n");
    // Over loopback each datagram passes both packet hooks, the sender's way
    // out and the receiver's way in; a packet to or from another computer
    // passes one.
    std::uint64_t hookRuns = 0;
    for (const char* name : {"ingress", "egress"})
      if (auto a = p1.find(name); a != p1.end())
        hookRuns += a->second.runs - (p0.count(name) ? p0.at(name).runs : 0);
    if (hookRuns > 0) {
      double perRun = kernel / double(hookRuns);
      // The hooks see every packet of the machine: other traffic here too.
      std::uint64_t others = hookRuns > 2 * sent ? hookRuns - 2 * sent : 0;
      out += Cat("  per pass through a packet hook (", hookRuns, " passes, ", others,
                 " of them beyond the senders' datagrams' two: other traffic of this machine): ",
                 FormatDouble(std::round(perRun * 1e9)),
                 " ns of all the trace's programs, ", FormatDouble(std::round(perRun * 200000 * 1000) / 10),
                 " % of one core at 200000 packets a second each passing one hook\n");
      // What those nanoseconds are, from the floor measured before the trace.
      auto perPass = [&](int k) {
        std::uint64_t runs = floorUse[k][0].runs + floorUse[k][1].runs;
        return runs ? double(floorUse[k][0].ns + floorUse[k][1].ns) / double(runs) * 1e-9 : 0.0;
      };
      auto perHook = [&](int k) {
        return Cat("egress ", floorUse[k][0].runs ? floorUse[k][0].ns / floorUse[k][0].runs : 0, ", ingress ",
                   floorUse[k][1].runs ? floorUse[k][1].ns / floorUse[k][1].runs : 0);
      };
      double first = perPass(0), second = perPass(1);
      auto nsOf = [](double seconds) { return FormatDouble(std::round(seconds * 1e9)); };
      auto core = [](double seconds) { return FormatDouble(std::round(seconds * 200000 * 1000) / 10); };
      if (first > 0 && second > 0)
        out += Cat("  of that: ", nsOf(second), " ns the run-time statistics' own clock reads (the second of two "
                   "programs that do nothing, alone on the hooks under the same load before the trace: ", perHook(1),
                   " ns), ", nsOf(first - second), " ns entering the hooks' programs, cold (the first of them less the "
                   "second; the first: ", perHook(0), " ns, ", core(first), " % of one core), and ",
                   nsOf(perRun - first), " ns the trace's own work; without the statistics, as the trace runs, ",
                   nsOf(perRun - second), " ns, ", core(perRun - second), " % of one core\n");
    }
    // The packet programs' runs less what the idle ones' were.
    std::string floors;
    double own = 0;
    bool both = true;
    for (int i = 0; i < 2; ++i) {
      const char* name = i ? "ingress" : "egress";
      std::uint64_t idleRuns = idle1[i].runs - idle0[i].runs, idleNs = idle1[i].ns - idle0[i].ns;
      auto a = p1.find(name), b = p0.find(name);
      if (idleRuns == 0 || a == p1.end()) {
        both = false;
        continue;
      }
      std::uint64_t runs = a->second.runs - (b == p0.end() ? 0 : b->second.runs);
      double total = double(a->second.ns - (b == p0.end() ? 0 : b->second.ns));
      double floor = double(idleNs) / double(idleRuns);
      own += total - floor * double(runs);
      floors += Cat(floors.empty() ? "" : ", ", name, " ", idleRuns, " runs of ", FormatDouble(std::round(floor)),
                    " ns (the trace's ", FormatDouble(std::round(total / double(std::max<std::uint64_t>(runs, 1)) - floor)),
                    " ns more)");
    }
    if (both)
      out += Cat("  a packet program that does nothing, beside them on the same hooks: ", floors,
                 "; the trace's packet programs less that: ", ms(std::max(own, 0.0) / 1e9 / m),
                 " ms per million datagrams\n");
  }
  out += Cat("  the packet program alone, a datagram of a counted flow run a million times by the kernel: ", alone,
             " each\n");
  out += "  (the run-time statistics count the time a program was interrupted or preempted: on a busy machine "
         "they run high)\n";
  (void)wall;
  return out;
}

// How long the kernel trace takes to start (from the call until packets are
// counted) and to stop, and the processor time of this process (every
// thread, the kernel's work in its calls too) for both, over some cycles;
// the first cycle of a source apart from the others, since what a source
// keeps between traces is made by its first. Then the same with 80,000 UDP
// sockets open in other processes: a watch's start (narrowed to the one
// process it watches, whose open files alone are walked) and a trace of
// every process (which walks every open file of the machine).
std::string StartStop() {
  if (geteuid() != 0) return "start and stop: skipped (needs root)\n";
  std::string lockDir = Cat("/tmp/", velmo::testing::UniqueName("lbs"));
  mkdir(lockDir.c_str(), 0700);
  SetTraceSource(NewBpfSource({.lock_dir = lockDir}));
  constexpr int kCycles = 11;
  struct Cycles {
    std::vector<double> starts, stops, both, cpus;
    std::string err;
  };
  auto run = [&](const std::vector<std::uint32_t>* narrowTo) {
    Cycles c;
    for (int i = 0; i < kCycles && c.err.empty(); ++i) {
      double c0 = ProcessCPU();
      auto t0 = std::chrono::steady_clock::now();
      auto s = startSession(learnSlot, [](packet) {}, narrowTo);
      auto t1 = std::chrono::steady_clock::now();
      if (!s) {
        c.err = s.error().Text();
        break;
      }
      auto r = (*s)->stop();
      s->reset();
      auto t2 = std::chrono::steady_clock::now();
      double c1 = ProcessCPU();
      if (!r) c.err = r.error().Text();
      c.starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      c.stops.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      c.both.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
      c.cpus.push_back((c1 - c0) * 1000);
    }
    return c;
  };
  auto f = [](double x) { return FormatDouble(std::round(x * 10) / 10); };
  auto figures = [&](std::vector<double> v) {
    v.erase(v.begin());  // the first cycle is told apart
    std::sort(v.begin(), v.end());
    return Cat(f(v.front()), " / ", f(v[v.size() / 2]), " / ", f(v.back()), " ms");
  };
  auto after = [&](const Cycles& c) {
    return Cat("start and stop ", figures(c.both), " (goal: under 100 ms), processor time ", figures(c.cpus),
               " (goal: under 20 ms); start ", figures(c.starts), ", stop ", figures(c.stops));
  };
  Cycles plain = run(nullptr);
  std::string out;
  if (!plain.err.empty()) {
    out = Cat("start and stop: ", plain.err, "\n");
  } else {
    out = Cat("start and stop of the kernel trace, ", kCycles, " cycles of one source:\n  the first: start ",
              f(plain.starts[0]), " ms, stop ", f(plain.stops[0]), " ms, this process's processor time ",
              f(plain.cpus[0]), " ms\n", "  the ", kCycles - 1, " after it (least / median / most): ", after(plain),
              "\n");
    // 80,000 sockets in processes of 16,000 each (within a process's usual
    // limit), and a process to watch.
    std::vector<std::unique_ptr<velmo::testing::Process>> holders;
    std::string err;
    for (int i = 0; i < 5 && err.empty(); ++i) {
      auto h = velmo::testing::Process::Start({SelfPath(), "hold", "16000"});
      if (!h) err = h.error().Text();
      else holders.push_back(std::move(*h));
    }
    for (auto& h : holders)
      for (int i = 0; i < 3000 && h->Output().find("held") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    for (auto& h : holders)
      if (err.empty() && h->Output().find("held") == std::string::npos) err = "a process could not open its sockets";
    auto watched = velmo::testing::Process::Start({"sleep", "600"});
    if (!watched) err = watched.error().Text();
    if (!err.empty()) {
      out += Cat("  with 80000 sockets open elsewhere: ", err, "\n");
    } else {
      std::vector<std::uint32_t> one = {static_cast<std::uint32_t>((*watched)->Pid())};
      Cycles narrowed = run(&one);
      Cycles whole = run(nullptr);
      out += "  with 80000 UDP sockets open in other processes (least / median / most of the cycles after the "
             "first):\n";
      out += narrowed.err.empty() ? Cat("    a watch's start, narrowed to the one process it watches: ", after(narrowed),
                                        "\n")
                                  : Cat("    a watch's start: ", narrowed.err, "\n");
      out += whole.err.empty() ? Cat("    a trace of every process (each open file walked): ", after(whole), "\n")
                               : Cat("    a trace of every process: ", whole.err, "\n");
    }
  }
  SetTraceSource(nullptr);
  rmdir(lockDir.c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "sendto" || std::string_view(argv[1]) == "sink" ||
                   std::string_view(argv[1]) == "hold"))
    return Helper(argc, argv);
  if (argc > 2 && std::string_view(argv[2]) == "start") {
    std::fputs(StartStop().c_str(), stdout);
    return 0;
  }
  if (argc > 2 && std::string_view(argv[2]) == "windows") {
    std::fputs(Windows().c_str(), stdout);
    return 0;
  }
  if (argc > 2 && std::string_view(argv[2]) == "whole") {
    std::fputs(WholeCost().c_str(), stdout);
    return 0;
  }
  std::string out = Cat("velmo-learn-bench\n", WholeCost(), StartStop(), Windows(), DecodePath(), UnderLoad());
  std::fputs(out.c_str(), stdout);
  if (argc > 1) {
    if (FILE* f = std::fopen(argv[1], "w")) {
      std::fputs(out.c_str(), f);
      std::fclose(f);
    }
  }
  return 0;
}
