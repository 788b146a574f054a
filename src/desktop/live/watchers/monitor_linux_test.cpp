// A system that refuses new threads: the monitor's tick still pings and
// records its second instead of ending the program.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "desktop/live/watchers/monitor.h"

namespace velmo::desktop {
namespace {

// The first field of statm is the process's total mapped size in pages. Multiplied by the page
// size it gives bytes, the unit RLIMIT_AS counts in.
std::size_t mapped() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class Answers final : public LivePinger {
 public:
  explicit Answers(double ms) : ms_(ms) {}
  std::optional<double> ping(std::uint64_t) override { return ms_; }
  std::vector<LateReply> takeLate() override { return {}; }

 private:
  double ms_;
};

// A session with one fixed ICMP target. It keeps each recorded sample, so the test can tell how
// many seconds were recorded and with which answers.
struct OneTarget final : MonitorSession {
  std::vector<LiveSample> recorded;
  AddrPort target() override { return *AddrPort::Parse("203.0.113.5:0"); }
  void setTarget(AddrPort) override {}
  bool homeSilent() override { return false; }
  void record(const LiveSample& s, std::uint64_t, const LiveHistory::Late&, bool) override { recorded.push_back(s); }
  std::optional<AddrPort> standIn(const IPAddr&) override { return std::nullopt; }
  bool whole() override { return false; }
  Result<void> follow(const IPAddr&) override { return Ok(); }
  void checkHome(std::int64_t) override {}
};

// The limits are set in a forked child, so they cannot starve the test program itself. The child
// reports only through its exit status, and a std::terminate in it shows as an end by signal.
TEST(PingMonitorLinux, ATickWithoutThreadsStillRecordsItsSecond) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FakeClock clock;
    OneTarget session;
    MonitorOptions o;
    o.clock = &clock;
    o.src = *IPAddr::Parse("192.168.1.10");
    o.gateway = *IPAddr::Parse("192.168.1.1");
    o.livePinger = [](AddrPort, IPAddr src) -> Result<std::unique_ptr<LivePinger>> {
      // tunnelSrc stays unset in the options, so a valid source means the direct pinger. The three
      // pingers answer 30, 40 and 3, so a value in the wrong field of the sample would show.
      return std::unique_ptr<LivePinger>(std::make_unique<Answers>(src.IsValid() ? 40 : 30));
    };
    o.homePinger = [](IPAddr, IPAddr) -> Result<std::unique_ptr<LivePinger>> {
      return std::unique_ptr<LivePinger>(std::make_unique<Answers>(3));
    };
    PingMonitor mon(session, std::move(o));
    mon.begin();
    // Every new thread asks for a 1 GiB stack where only 64 MiB more may be
    // mapped: the system refuses each one.
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, std::size_t(1) << 30);
    ::pthread_setattr_default_np(&attr);
    // The limit comes after begin, so the setup runs without it. Small allocations still fit into
    // the 64 MiB, while a 1 GiB stack cannot be mapped.
    rlimit lim{mapped() + (std::size_t(64) << 20), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &lim);
    try {
      mon.tick();
    } catch (...) {
      ::_exit(3);
    }
    // The size is checked first, so an empty list is never indexed.
    const bool all = session.recorded.size() == 1 && session.recorded[0].o == 30 && session.recorded[0].d == 40 &&
                     session.recorded[0].h == 3;
    ::_exit(all ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the second was not recorded with its three answers, 3: the tick threw";
}

}  // namespace
}  // namespace velmo::desktop
