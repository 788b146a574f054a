// The connection session in split mode end to end: the real session (adapter,
// half-default routes, host routes for the service's nodes, split device with
// the system stack, tunnel device) in the simulator's client namespace
// against the simulated service (tools/velmo-sim, scenario.json).
//
// The picked program is a copy of this test program named "velmo-game",
// started with --seen: it reports the address a server saw its UDP or TCP
// flow come from. The test program itself is not picked. Through the tunnel
// a server sees the device's tunnel address (only an edge routes it back);
// directly it sees the client's own 198.18.0.2, by way of the system stack.
//
// Started without the simulator, the program starts one with itself as the
// command, so that it runs inside the client namespace; without root it skips.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "apiclient/client.h"
#include "base/strings.h"
#include "wg/keys.h"
#include "probe/conn_linux.h"
#include "probe/udpecho.h"
#include "session/routes.h"
#include "session/session.h"
#include "harness.h"
#include "simctl.h"
#include "testing/netns.h"

namespace velmo::e2e {
namespace {

using namespace std::chrono_literals;
using session::Event;

const std::string kGameName = "velmo-game";
// Servers behind every edge and in the hub: the session's game (its prefix
// is in the connect reply, so it goes through the tunnel whoever sends), and
// another game's, which the reply does not name (sorted by program).
const AddrPort kGame = *AddrPort::Parse("198.19.1.10:27015");
const AddrPort kOther = *AddrPort::Parse("198.19.9.10:27015");
const AddrPort kInternet = *AddrPort::Parse("203.0.113.80:8080");  // the hub's alone
const IPAddr kClientDirect = *IPAddr::Parse("198.18.0.2");
const IPAddr kAPI = *IPAddr::Parse("198.18.0.1");
const IPAddr kEdge1 = *IPAddr::Parse("198.18.1.2"), kEdge2 = *IPAddr::Parse("198.18.2.2");

// The address a TCP server of the simulator saw this connection come from
// (its first line).
std::optional<AddrPort> TCPSeen(const AddrPort& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.Port());
  to.sin_addr.s_addr = htonl(target.Addr().As4());
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    // The echo half: what goes out comes back.
    if (::send(fd, "ping", 4, MSG_NOSIGNAL) == 4) {
      char buf[4];
      std::size_t got = 0;
      for (ssize_t n; got < 4 && (n = ::recv(fd, buf + got, 4 - got, 0)) > 0;) got += static_cast<std::size_t>(n);
      if (got != 4 || std::string(buf, 4) != "ping") line.clear();
    }
  }
  ::close(fd);
  auto a = AddrPort::Parse(line);
  return a ? std::optional<AddrPort>(*a) : std::nullopt;
}

// Round trips of count UDP echoes to target, one every 10 ms (100 a
// second), in microseconds; a lost echo (1 s) counts as -1. With a device
// the socket is bound to it, so its route is that device's alone.
std::vector<long> PingTimes(const AddrPort& target, int count, const std::string& device = "") {
  std::vector<long> out;
  Result<std::unique_ptr<probe::UDPEcho>> p = Fail(Errc::IO, "no socket");
  if (device.empty()) {
    p = probe::DialUDPEcho(*Context::Background(), target.ToString(), 64);
  } else {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.Port());
    to.sin_addr.s_addr = htonl(target.Addr().As4());
    if (fd < 0) return out;
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return out;
    }
    p = probe::NewUDPEcho(std::make_unique<probe::SocketConn>(fd, probe::SocketConn::Options{"udp4", target}), 64);
  }
  if (!p) return out;
  auto next = std::chrono::steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    std::this_thread::sleep_until(next);
    next += 10ms;
    auto sent = std::chrono::steady_clock::now();
    long rtt = -1;
    if ((*p)->Send(static_cast<std::uint64_t>(i), SystemClock().Wall())) {
      auto until = SystemClock().Now() + 1s;
      while (SystemClock().Now() < until) {
        auto r = (*p)->Recv(until);
        if (!r) break;
        if (r->Seq == static_cast<std::uint64_t>(i)) {
          rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count();
          break;
        }
      }
    }
    out.push_back(rtt);
  }
  (*p)->Close();
  return out;
}

// The connection benchmark's other program: count connections to target in
// rounds of 500, each reading its first line; "held N failed F secs S" once
// all are made; then, once the file flag exists, one byte on each and
// "echoed E" for those that came back.
int HoldConnections(const AddrPort& target, int count, const std::string& flag) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.Port());
  to.sin_addr.s_addr = htonl(target.Addr().As4());
  std::vector<int> fds;
  int failed = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int done = 0; done < count;) {
    std::vector<int> round;
    for (int i = 0; i < 500 && done < count; ++i, ++done) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
        if (fd >= 0) ::close(fd);
        ++failed;
        continue;
      }
      round.push_back(fd);
    }
    std::vector<int> lineDone(round.size(), 0);
    std::size_t left = round.size();
    auto until = std::chrono::steady_clock::now() + 30s;
    while (left > 0 && std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> pf;
      std::vector<std::size_t> idx;
      for (std::size_t i = 0; i < round.size(); ++i)
        if (!lineDone[i]) {
          pf.push_back({round[i], POLLIN, 0});
          idx.push_back(i);
        }
      if (::poll(pf.data(), pf.size(), 500) <= 0) continue;
      for (std::size_t k = 0; k < pf.size(); ++k) {
        if (!pf[k].revents) continue;
        std::size_t i = idx[k];
        char c = 0;
        for (ssize_t n; (n = ::recv(round[i], &c, 1, 0)) == 1;)
          if (c == '\n') break;
        if (c == '\n') {
          lineDone[i] = 1;
        } else if (errno == EAGAIN || errno == EINTR) {
          continue;
        } else {
          lineDone[i] = -1;
        }
        --left;
      }
    }
    for (std::size_t i = 0; i < round.size(); ++i) {
      if (lineDone[i] == 1) {
        fds.push_back(round[i]);
      } else {
        ::close(round[i]);
        ++failed;
      }
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("held %zu failed %d secs %.3f\n", fds.size(), failed, secs);
  std::fflush(stdout);
  for (int i = 0; i < 600 && !std::filesystem::exists(flag); ++i) std::this_thread::sleep_for(100ms);
  for (int fd : fds) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
  std::vector<bool> back(fds.size(), false);
  std::size_t echoed = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (echoed < fds.size() && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> pf;
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!back[i]) {
        pf.push_back({fds[i], POLLIN, 0});
        idx.push_back(i);
      }
    if (::poll(pf.data(), pf.size(), 500) <= 0) continue;
    for (std::size_t k = 0; k < pf.size(); ++k) {
      char c = 0;
      if (pf[k].revents && ::recv(fds[idx[k]], &c, 1, 0) == 1 && c == 'x') {
        back[idx[k]] = true;
        ++echoed;
      }
    }
  }
  std::printf("echoed %zu\n", echoed);
  for (int fd : fds) ::close(fd);
  return 0;
}

// The bulk benchmark's download server: every connection first sends one
// line, "rate N\n" (bytes a second, 0 for no limit), then gets data at that
// pace until it goes away.
int Source(const AddrPort& at) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(at.Port());
  sin.sin_addr.s_addr = htonl(at.Addr().As4());
  if (::bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || ::listen(l, 16) < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string line;
      for (char ch = 0; line.size() < 64 && ::recv(c, &ch, 1, 0) == 1 && ch != '\n';) line += ch;
      if (line.starts_with("rate ")) {
        // The kernel paces the connection itself (no queue discipline needed).
        unsigned long rate = std::strtoul(line.c_str() + 5, nullptr, 10);
        if (rate > 0 && rate < ~0u) {
          unsigned int r = static_cast<unsigned int>(rate);
          ::setsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &r, sizeof r);
        }
      }
      std::string chunk(64 * 1024, 'd');
      while (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(c);
    }).detach();
  }
}

std::optional<AddrPort> Seen(const std::string& proto, const AddrPort& target) {
  return proto == "tcp" ? TCPSeen(target) : EchoSeen(target);
}

// The device, registered once per run, and the picked program's copy.
struct GameDevice : Device {
  std::string game;  // the path of the copy named kGameName
};
GameDevice* dev = nullptr;

class Env final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* api = std::getenv("VELMO_SIM_API");
    if (!api) return;
    auto reg = RegisterDevice(api);
    ASSERT_TRUE(reg) << reg.error().Text();
    static GameDevice d;
    static_cast<Device&>(d) = std::move(*reg);
    dir_ = std::filesystem::temp_directory_path() / testing::UniqueName("spe2e");
    std::filesystem::create_directories(dir_);
    d.game = (dir_ / kGameName).string();
    std::filesystem::copy_file("/proc/self/exe", d.game, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(d.game, std::filesystem::perms::owner_all);
    dev = &d;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
};

std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-4"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunOk(argv);
  return r ? *r : "";
}

// The interface the main table sends this address to.
std::string RouteDev(const IPAddr& a) {
  std::string out = Ip({"route", "get", a.ToString()});
  auto at = out.find(" dev ");
  if (at == std::string::npos) return "";
  at += 5;
  return out.substr(at, out.find(' ', at) - at);
}

class SplitE2E : public SessionTest {
 protected:
  void SetUp() override { SetUpSession(dev); }

  session::Options Opts(Events& ev) {
    session::Options o = BaseOptions(*dev, ev);
    o.Request.Split = true;
    o.Split = session::SplitOptions{{kGameName}};
    return o;
  }

  // What the server saw of the picked program's flow.
  std::optional<AddrPort> GameSeen(const std::string& proto, const AddrPort& target) {
    auto r = testing::Run({dev->game, "--seen", proto, target.ToString()}, 20s);
    if (!r || r->status != 0) return std::nullopt;
    auto at = r->output.find("seen ");
    if (at == std::string::npos) return std::nullopt;
    auto end = r->output.find('\n', at);
    auto a = AddrPort::Parse(r->output.substr(at + 5, end - at - 5));
    return a ? std::optional<AddrPort>(*a) : std::nullopt;
  }
  static bool Through(const std::optional<AddrPort>& seen) { return seen && seen->Addr() == dev->address; }
  static bool Direct(const std::optional<AddrPort>& seen) { return seen && seen->Addr() == kClientDirect; }
};

TEST_F(SplitE2E, PickedProgramThroughTheTunnelEverythingElseDirect) {
  const std::string before = Ip({"route", "show", "table", "main"});
  ASSERT_TRUE(Direct(GameSeen("udp", kOther)));

  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  ASSERT_TRUE(ev.Wait("connected", 0s));
  EXPECT_TRUE(s->Split());

  // Everything enters the adapter but the service's own nodes.
  EXPECT_EQ(RouteDev(kGame.Addr()), "vlmn0");
  EXPECT_EQ(RouteDev(kInternet.Addr()), "vlmn0");
  for (const IPAddr& node : {kEdge1, kEdge2, kAPI}) EXPECT_NE(RouteDev(node), "vlmn0") << node.ToString();

  // The picked program reaches the server through the edge, by UDP and TCP;
  // this program reaches the same server and the internet directly. The
  // reply's prefixes go through the tunnel for every program.
  for (const std::string proto : {"udp", "tcp"}) {
    EXPECT_TRUE(Through(GameSeen(proto, kOther))) << proto;
    EXPECT_TRUE(Direct(Seen(proto, kOther))) << proto;
    EXPECT_TRUE(Direct(Seen(proto, kInternet))) << proto;
    EXPECT_TRUE(Through(Seen(proto, kGame))) << proto;
  }
  // The system stack routed its pool into the adapter at the large MTU.
  std::string pool = Ip({"route", "show", "240.18.0.0/16"});
  EXPECT_NE(pool.find("dev vlmn0"), std::string::npos) << pool;
  EXPECT_NE(pool.find("mtu lock 655"), std::string::npos) << pool;  // the kernel caps it at 65,520
  auto stats = s->SplitStats();
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->TunnelFlows, 2u);
  EXPECT_GE(stats->DirectFlows, 4u);
  EXPECT_GT(stats->TunnelPackets, 0u);
  EXPECT_GT(stats->DirectPackets, 0u);
  // The picked program's UDP, counted both ways; a filter that passes no
  // process leaves nothing.
  auto picked = s->PickedUDP();
  ASSERT_TRUE(picked.contains(kOther)) << picked.size();
  EXPECT_GE(picked[kOther].Sent, 1u);
  EXPECT_GE(picked[kOther].Got, 1u);
  EXPECT_TRUE(s->PickedUDPOf([](std::uint32_t) { return false; }).empty());

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  EXPECT_TRUE(s->Close(*ctx));
  s.reset();
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/vlmn0"));
  EXPECT_EQ(Ip({"route", "show", "table", "main"}), before) << "the routes differ after the session";
  EXPECT_TRUE(Direct(GameSeen("udp", kOther)));
  EXPECT_TRUE(Direct(Seen("udp", kGame)));
}

TEST_F(SplitE2E, FollowAndPickChangeWhatGoesThroughTheTunnel) {
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);

  // A followed address goes through the tunnel whoever sends to it.
  EXPECT_TRUE(Direct(Seen("udp", kOther)));
  ASSERT_TRUE(s->Follow({kOther.Addr()}));
  EXPECT_TRUE(Through(Seen("udp", kOther)));
  EXPECT_TRUE(Direct(Seen("udp", kInternet)));
  ASSERT_TRUE(s->Follow({}));
  EXPECT_TRUE(Direct(Seen("udp", kOther)));

  // Picking nothing sends the program direct; picking it again, back in.
  ASSERT_TRUE(s->Pick({}));
  EXPECT_TRUE(Direct(GameSeen("udp", kOther)));
  ASSERT_TRUE(s->Pick({kGameName}));
  EXPECT_TRUE(Through(GameSeen("tcp", kOther)));
}

TEST_F(SplitE2E, FailoverKeepsThePickedProgramInTheTunnel) {
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Route().Edge, "ams1");
  ASSERT_TRUE(Through(GameSeen("udp", kOther)));
  ASSERT_TRUE(sim->SetGate("ams1", "all", true));
  ASSERT_TRUE(ev.Wait("failover", 30s));
  EXPECT_EQ(s->Route().Edge, "waw1");
  EXPECT_NE(RouteDev(kEdge2), "vlmn0");
  EXPECT_TRUE(Through(GameSeen("udp", kOther)));
  EXPECT_TRUE(Direct(Seen("udp", kOther)));
}


// The figures of the two split benchmarks go to VELMO_BENCH_OUT (appended).
void Figures(const std::string& text) {
  const char* out = std::getenv("VELMO_BENCH_OUT");
  std::string path = out ? out : "split_session.txt";
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::app);
  f << text;
  std::printf("%s", text.c_str());
}

double Percentile(std::vector<long> v, double q) {
  std::erase(v, -1);
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return static_cast<double>(v[i]) / 1000.0;
}

std::string R3(double v) { return FormatDouble(std::round(v * 1000) / 1000); }

long RSSKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// The median of the rounds' values with their smallest and largest.
std::string Spread(std::vector<double> v, const std::string& note = "") {
  if (v.empty()) return "-1";
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return Cat(R3(med), " (rounds ", R3(v.front()), " .. ", R3(v.back()), note.empty() ? "" : "; ", note, ")");
}

// A picked program's pings through the tunnel at 100 a second, with the link
// idle and while this (unpicked) program downloads from a server of the
// internet: through the split device and the system stack ("stack"), and the
// same download bound to the physical link, past the split device, at full
// speed ("straight") and paced to the rate the stack's download reached in
// the same round ("paced"). The kinds alternate over several rounds, so that
// the load of the shared machine falls on all of them alike; what the split
// device adds is the stack's p99 less the paced one's, round by round.
// Beside every tunnel ping this program pings the hub's echo server bound to
// the physical link ("link"): what the download does to the link and the
// machine without any tunnel on the way. Run with
// --gtest_also_run_disabled_tests (bench.sh).
TEST_F(SplitE2E, DISABLED_BenchPingUnderBulk) {
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  const int count = EnvInt("VELMO_BENCH_PINGS", 1000);
  const int rounds = std::max(1, EnvInt("VELMO_BENCH_ROUNDS", 5));
  const std::string phys = RouteDev(kAPI);
  ASSERT_FALSE(phys.empty());
  auto ping = [&] {
    auto r = testing::Run({dev->game, "--ping", kOther.ToString(), Cat(count)}, 120s);
    std::vector<long> out;
    if (!r || r->status != 0) return out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = r->output.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(std::atol(r->output.substr(at, nl - at).c_str()));
    return out;
  };
  ASSERT_TRUE(Through(GameSeen("udp", kOther)));

  // The bulk flow: a download from a server of the internet (in the hub).
  const char* client = std::getenv("VELMO_SIM_NETNS");
  ASSERT_TRUE(client);
  std::string hub(client);
  hub = hub.substr(0, hub.rfind('-')) + "-hub";
  const AddrPort from(kInternet.Addr(), static_cast<std::uint16_t>(kInternet.Port() + 1));
  auto source = testing::Process::Start({"ip", "netns", "exec", hub, std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--source", from.ToString()});
  ASSERT_TRUE(source) << source.error().Text();
  ASSERT_TRUE(Eventually([&] { return (*source)->Output().find("ready") != std::string::npos; }, 10s))
      << (*source)->Output();

  enum Kind { kIdle, kStack, kPaced, kStraight, kKinds };
  const char* const names[kKinds] = {"idle", "stack", "paced", "straight"};
  struct Phase {
    std::vector<long> tunnel, link;
    double mbits = 0;
  };
  auto run = [&](Kind kind, double paceBytes) {
    Phase ph;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> got{0};
    std::thread reader;
    if (kind != kIdle) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (kind != kStack)
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, phys.c_str(), static_cast<socklen_t>(phys.size()));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(from.Port());
      to.sin_addr.s_addr = htonl(from.Addr().As4());
      std::string hello = Cat("rate ", static_cast<unsigned long>(paceBytes), "\n");
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        ::close(fd);
        return ph;
      }
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      reader = std::thread([&] {
        std::vector<char> buf(256 * 1024);
        while (!stop.load()) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n > 0) got.fetch_add(static_cast<std::uint64_t>(n));
          else if (n == 0) break;
        }
      });
      std::this_thread::sleep_for(1s);  // the transfer at full speed
    }
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t g0 = got.load();
    std::thread link([&] { ph.link = PingTimes(kOther, count, phys); });
    ph.tunnel = ping();
    link.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ph.mbits = static_cast<double>(got.load() - g0) * 8 / secs / 1e6;
    if (fd >= 0) {
      stop.store(true);
      ::shutdown(fd, SHUT_RDWR);
      reader.join();
      ::close(fd);
    }
    return ph;
  };

  // Rounds alternate the order, the stack's download always before the
  // paced one that takes its rate.
  std::vector<std::array<Phase, kKinds>> all(static_cast<std::size_t>(rounds));
  std::string perRound;
  for (std::size_t r = 0; r < all.size(); ++r) {
    std::vector<Kind> order = r % 2 == 0 ? std::vector<Kind>{kIdle, kStack, kPaced, kStraight}
                                         : std::vector<Kind>{kStraight, kStack, kPaced, kIdle};
    std::string line = Cat("round ", r + 1, ":");
    for (Kind k : order) {
      all[r][k] = run(k, k == kPaced ? all[r][kStack].mbits * 1e6 / 8 : 0);
      const Phase& ph = all[r][k];
      ASSERT_EQ(ph.tunnel.size(), static_cast<std::size_t>(count)) << names[k] << " round " << r + 1;
      ASSERT_EQ(ph.link.size(), static_cast<std::size_t>(count)) << names[k] << " round " << r + 1;
      line += Cat(" ", names[k], " ", R3(Percentile(ph.tunnel, 0.5)), "/", R3(Percentile(ph.tunnel, 0.99)));
      if (k != kIdle) line += Cat(" @", std::lround(ph.mbits));
      line += Cat(" link ", R3(Percentile(ph.link, 0.99)), ";");
    }
    perRound += line + "\n";
  }
  source->reset();

  // Per kind and round: the figure of the tunnel's (or the link's) pings.
  auto each = [&](Kind k, auto f) {
    std::vector<double> v;
    for (const auto& r : all) v.push_back(f(r[k]));
    return v;
  };
  auto p50 = [](const Phase& p) { return Percentile(p.tunnel, 0.5); };
  auto p99 = [](const Phase& p) { return Percentile(p.tunnel, 0.99); };
  auto linkP99 = [](const Phase& p) { return Percentile(p.link, 0.99); };
  auto mbit = [](const Phase& p) { return p.mbits; };
  auto lost = [&](Kind k) {
    long n = 0;
    for (const auto& r : all) n += std::count(r[k].tunnel.begin(), r[k].tunnel.end(), -1L);
    return n;
  };
  // Round by round, kind a's figure less kind b's.
  auto less = [&](Kind a, Kind b, auto f) {
    std::vector<double> v;
    for (const auto& r : all) v.push_back(f(r[a]) - f(r[b]));
    return v;
  };
  // All rounds' pings of one kind together.
  auto pooled = [&](Kind k) {
    std::vector<long> v;
    for (const auto& r : all) v.insert(v.end(), r[k].tunnel.begin(), r[k].tunnel.end());
    return Percentile(v, 0.99);
  };
  std::vector<double> percent;
  for (const auto& r : all) percent.push_back(r[kStraight].mbits > 0 ? r[kStack].mbits / r[kStraight].mbits * 100 : 0);

  Figures(Cat(
      "ping through the tunnel, picked program, 100/s: ", rounds, " rounds of ", count,
      " echoes per kind (idle; stack: a download through the split device and the system stack; paced: the same "
      "download past the split device, bound to the physical link, paced to the stack's rate of the round; "
      "straight: the same, at full speed); link: this program's echo bound to the physical link, beside each; "
      "p50/p99 ms, @ Mbit/s\n",
      perRound, "medians over the rounds:\nidle_p50_ms ", Spread(each(kIdle, p50)), "\nidle_p99_ms ",
      Spread(each(kIdle, p99)), "\nidle_lost ", lost(kIdle), "\nbulk_p50_ms ", Spread(each(kStack, p50)),
      "\nbulk_p99_ms ", Spread(each(kStack, p99)), "\nbulk_lost ", lost(kStack), "\nadded_p99_ms ",
      Spread(less(kStack, kIdle, p99), "stack less idle: the split device and what the download does to the machine"),
      "\nsplit_share_p99_ms ", Spread(less(kStack, kPaced, p99), "stack less paced: the split device's own; goal <= 1"),
      "\nsplit_share_vs_straight_p99_ms ", Spread(less(kStack, kStraight, p99), "stack less straight"),
      "\npooled_split_share_p99_ms ", R3(pooled(kStack) - pooled(kPaced)),
      " (p99 of all rounds' pings, stack less paced)\nbulk_download_mbit_s ", Spread(each(kStack, mbit)),
      "\npaced_bulk_p99_ms ", Spread(each(kPaced, p99)), "\npaced_added_p99_ms ",
      Spread(less(kPaced, kIdle, p99), "what the download at the stack's rate does to the machine"),
      "\npaced_download_mbit_s ", Spread(each(kPaced, mbit)), "\nstraight_bulk_p50_ms ",
      Spread(each(kStraight, p50)), "\nstraight_bulk_p99_ms ", Spread(each(kStraight, p99)),
      "\nstraight_added_p99_ms ", Spread(less(kStraight, kIdle, p99), "the same download past the split device"),
      "\nstraight_download_mbit_s ", Spread(each(kStraight, mbit)), "\nlink_idle_p99_ms ",
      Spread(each(kIdle, linkP99)), "\nlink_added_p99_ms stack ", Spread(less(kStack, kIdle, linkP99)), ", paced ",
      Spread(less(kPaced, kIdle, linkP99)), ", straight ", Spread(less(kStraight, kIdle, linkP99)),
      "\ndownload_through_stack_vs_straight_percent ", Spread(percent, "goal >= 90"), "\n\n"));
  for (const auto& r : all) EXPECT_GT(r[kStack].mbits, 0);
}

// Many direct TCP connections held open at once through the system stack by
// another (unpicked) program: this process's memory per connection (the
// kernel's socket buffers are not in it) and no connection failing. The
// stack holds two descriptors per connection, so the count stays below half
// the descriptor hard limit.
TEST_F(SplitE2E, DISABLED_BenchManyConnections) {
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  int count = std::getenv("VELMO_BENCH_CONNS") ? std::atoi(std::getenv("VELMO_BENCH_CONNS")) : 10000;
  const int asked = count;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const int room = static_cast<int>((std::min<rlim_t>(lim.rlim_cur, 1 << 20) - 300) / 2);
  count = std::min(count, room);
  // Warm the stack up (its first buffers, the loop) before the baseline.
  ASSERT_TRUE(Direct(TCPSeen(kInternet)));
  std::this_thread::sleep_for(200ms);
  long base = RSSKiB();
  std::string flag = Cat(std::filesystem::path(dev->game).parent_path().string(), "/release");
  std::filesystem::remove(flag);
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto holder = testing::Process::Start({self, "--hold", kInternet.ToString(), Cat(count), flag});
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_TRUE(Eventually([&] { return (*holder)->Output().find("held ") != std::string::npos || !(*holder)->Running(); },
                         300s, 100ms))
      << (*holder)->Output();
  std::this_thread::sleep_for(500ms);
  long held = RSSKiB();
  auto stats = s->SplitStats();
  { std::ofstream(flag) << "go\n"; }
  ASSERT_TRUE((*holder)->Wait(60s));
  std::string out = (*holder)->Output();
  auto field = [&](const std::string& key) {
    auto at = out.find(key + " ");
    return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + key.size() + 1);
  };
  double perConn = static_cast<double>(held - base) * 1024 / std::max(1, count);
  Figures(Cat("direct TCP connections held open through the system stack by another program\n", "asked ", asked,
              "\nconnections ", count, count < asked ? Cat(" (descriptor limit ", lim.rlim_cur, ": two per connection here)") : "",
              "\nopened ", field("held"), "\nfailed ", field("failed"), "\nechoed_after ", field("echoed"), "\nopen_s ",
              R3(field("secs")), "\ndirect_flows ", stats ? stats->DirectFlows : 0, "\nrss_base_kib ", base,
              "\nrss_held_kib ", held, "\nbytes_per_connection ", R3(perConn),
              " (goal <= 16384, user memory; kernel socket buffers not included)\n\n"));
  EXPECT_EQ(field("failed"), 0);
  EXPECT_EQ(field("echoed"), count);
}

}  // namespace
}  // namespace velmo::e2e

int main(int argc, char** argv) {
  // The picked program's part: report what the server saw.
  if (argc == 4 && std::string(argv[1]) == "--seen") {
    auto target = velmo::AddrPort::Parse(argv[3]);
    if (!target) return 2;
    auto seen = velmo::e2e::Seen(argv[2], *target);
    if (!seen) return 1;
    std::printf("seen %s\n", seen->ToString().c_str());
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--hold") {
    auto target = velmo::AddrPort::Parse(argv[2]);
    if (!target) return 2;
    return velmo::e2e::HoldConnections(*target, std::atoi(argv[3]), argv[4]);
  }
  if (argc == 3 && std::string(argv[1]) == "--source") {
    auto at = velmo::AddrPort::Parse(argv[2]);
    if (!at) return 2;
    return velmo::e2e::Source(*at);
  }
  if (argc == 4 && std::string(argv[1]) == "--ping") {
    auto target = velmo::AddrPort::Parse(argv[2]);
    if (!target) return 2;
    for (long us : velmo::e2e::PingTimes(*target, std::atoi(argv[3]))) std::printf("%ld\n", us);
    return 0;
  }
  // The connection benchmark holds tens of thousands of sockets here and in
  // the simulator, which inherits the limit.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 70000) {
    rlimit more{70000, std::max<rlim_t>(lim.rlim_max, 70000)};
    if (::setrlimit(RLIMIT_NOFILE, &more) != 0) {
      more.rlim_max = lim.rlim_max;
      more.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &more);
    }
  }
  if (!std::getenv("VELMO_SIM_API") && velmo::testing::CanUseNetns()) {
    return velmo::e2e::RunInsideSim(VELMO_SIM_PATH, VELMO_E2E_SCENARIO, argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velmo::e2e::Env);
  return RUN_ALL_TESTS();
}
