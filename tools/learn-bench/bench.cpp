// Measures the network trace and writes its figures (see bench.sh).
//
// 1. The path of every record, from the source to a WatchAny-like callback
//    with 10 programs' processes watched: processor time per million records
//    of a source that hands out records as fast as it can.
// 2. The Linux trace while iperf3 sends 200,000 UDP packets a second over
//    loopback in a namespace made for the run: WatchAny over 10 names (the
//    sender among them) for 10 s, with this process's processor time.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/strings.h"
#include "learn/polltrace_linux.h"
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

std::string UnderLoad() {
  if (!velmo::testing::CanUseNetns()) return "under load: skipped (needs root and ip)\n";
  auto ns = velmo::testing::Netns::Create(velmo::testing::UniqueName("lbn"));
  if (!ns) return Cat("under load: ", ns.error().Text(), "\n");
  (void)(*ns)->RunOk({"ip", "addr", "add", "198.18.9.1/32", "dev", "lo"});
  SetTraceSource(NewPollSource({.lock_dir = Cat("/tmp/", velmo::testing::UniqueName("lbn"))}));
  std::vector<std::string> names = {"iperf3"};  // the senders and their servers
  for (int i = 1; i < 10; ++i) names.push_back(Cat("game-", i, ".exe"));
  // The same trace without the load first: the machine's own share.
  double b0 = ProcessCPU();
  auto bt = std::chrono::steady_clock::now();
  (void)WatchAny(Context::Background(), names, 5s);
  double idle = (ProcessCPU() - b0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - bt).count();

  // Three senders of 32-byte datagrams at 17.07 Mbit/s each: 200,000 a
  // second together (one iperf3 does not reach that alone).
  std::vector<std::unique_ptr<velmo::testing::Process>> servers, clients;
  for (int i = 0; i < 3; ++i) {
    auto sv = (*ns)->Start({"iperf3", "-s", "-B", "198.18.9.1", "-p", Cat(5299 + i)});
    if (!sv) return Cat("under load: ", sv.error().Text(), "\n");
    servers.push_back(std::move(*sv));
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    auto c = (*ns)->Start({"iperf3", "-u", "-c", "198.18.9.1", "-p", Cat(5299 + i), "-l", "32", "-b", "17066667",
                           "-t", "14"});
    if (!c) return Cat("under load: ", c.error().Text(), "\n");
    clients.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(1500ms);

  double c0 = ProcessCPU();
  auto t0 = std::chrono::steady_clock::now();
  auto r = WatchAny(Context::Background(), names, 10s);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = ProcessCPU() - c0;
  SetTraceSource(nullptr);
  std::string out = Cat("under load: iperf3 UDP, 32-byte datagrams asked at 200000/s on loopback in a namespace, ",
                        names.size(), " names watched for ", FormatDouble(std::round(wall * 10) / 10), " s\n");
  if (!r) return out + Cat("  trace failed: ", r.error().Text(), "\n");
  out += Cat("  cpu: ", FormatDouble(std::round(cpu / wall * 1000) / 10), " % of one core (without the load: ",
             FormatDouble(std::round(idle * 1000) / 10), " %; ", velmo::learn::CurrentSystem()->Tree().Names.size(),
             " processes on the machine)\n");
  for (const auto& f : *r) out += Cat("  seen ", f.Addr, " ", f.Proto, " ", f.Packets, " times\n");
  // What the senders really sent, from their summaries.
  std::uint64_t sent = 0;
  for (auto& c : clients) {
    (void)c->Wait(6s);
    for (auto line : Split(c->Output(), '\n'))
      if (line.find("sender") != std::string_view::npos)
        for (auto f : Fields(line))
          if (auto slash = f.find('/'); slash != std::string_view::npos && f.back() != 's')
            sent += ParseUint(f.substr(slash + 1)).value_or(0);
  }
  out += Cat("  sent: ", sent, " datagrams in 14 s, ", sent / 14, " a second\n");
  out += "events lost: none can be; the Linux trace polls the socket tables (2 polls a second), so its cost\n"
         "  follows the number of processes and sockets, not the packet rate, and it counts polls, not packets\n";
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
