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
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "apiclient/client.h"
#include "base/strings.h"
#include "wg/protocol/keys.h"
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

// One echo of a ping: when it was sent (the monotonic clock, nanoseconds)
// and its round trip in microseconds, -1 when lost.
struct Echo {
  std::int64_t at = 0;
  long rtt = -1;
};

// Round trips of count UDP echoes to target, one every 10 ms (100 a
// second); an echo not back within 1 s is lost, and the pace starts afresh
// after it. With a device the socket is bound to it, so its route is that
// device's alone.
std::vector<Echo> PingTimes(const AddrPort& target, int count, const std::string& device = "") {
  std::vector<Echo> out;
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
    auto sent = std::chrono::steady_clock::now();
    next = std::max(next + 10ms, sent);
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
    out.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count(), rtt});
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

// Gives every thread in the named network namespaces, except those of the
// process skip, the real-time round-robin policy; the count of threads it
// moved. The simulator's edges and servers stand for other computers: the
// download and the shared machine must not delay them.
int SimRealTime(const std::vector<std::string>& netns, pid_t skip) {
  std::set<std::string> want;
  for (const auto& n : netns) {
    struct stat st {};
    if (::stat(Cat("/run/netns/", n).c_str(), &st) == 0) want.insert(Cat("net:[", st.st_ino, "]"));
  }
  int moved = 0;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || std::atoi(pid.c_str()) == skip) continue;
    std::error_code tec;
    for (const auto& task : std::filesystem::directory_iterator(proc.path() / "task", tec)) {
      std::error_code lec;
      auto ns = std::filesystem::read_symlink(task.path() / "ns" / "net", lec);
      if (lec || !want.contains(ns.string())) continue;
      sched_param sp{};
      sp.sched_priority = 10;
      if (::sched_setscheduler(std::atoi(task.path().filename().c_str()), SCHED_RR, &sp) == 0) ++moved;
    }
  }
  return moved;
}

// The bench's link rate, VELMO_BENCH_LINK_RATE: a whole number with the
// unit kbit, mbit or gbit (bits a second, "5gbit"), from 1 mbit to 400 gbit;
// nothing for a value that is not one.
std::optional<std::uint64_t> ParseLinkRate(std::string_view text) {
  const std::string v = ToLower(TrimSpace(text));
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"kbit", 1'000}, {"mbit", 1'000'000}, {"gbit", 1'000'000'000}};
  for (const auto& [unit, scale] : kUnits) {
    if (!v.ends_with(unit)) continue;
    auto n = ParseUint(std::string_view(v).substr(0, v.size() - unit.size()), 400'000'000'000 / scale);
    if (!n || *n * scale < 1'000'000) return std::nullopt;
    return *n * scale;
  }
  return std::nullopt;
}

TEST(BenchLinkRate, TakesWholeRatesWithAUnitAndRefusesTheRest) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1gbit", 1'000'000'000},  {"5GBit", 5'000'000'000}, {" 500mbit ", 500'000'000}, {"1000kbit", 1'000'000},
      {"400gbit", 400'000'000'000},
      {"", std::nullopt},        {"1", std::nullopt},      {"gbit", std::nullopt},     {"1.5gbit", std::nullopt},
      {"-1gbit", std::nullopt},  {"0gbit", std::nullopt},  {"999kbit", std::nullopt},  {"401gbit", std::nullopt},
      {"1gbps", std::nullopt},   {"1 gbit", std::nullopt}, {"99999999999999999999gbit", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLinkRate(text), want) << '"' << text << '"';
}

// The hub-client link shaped to a rate, both ways: a token bucket on the
// hub's end (what the client downloads) and on the client's (what it sends),
// each passing a burst of 1 ms of the rate (at least 64 KiB, a whole GSO
// packet) and queueing up to 5 ms. Removed again when it goes.
class LinkShape {
 public:
  LinkShape() = default;
  LinkShape(const LinkShape&) = delete;
  LinkShape& operator=(const LinkShape&) = delete;
  ~LinkShape() {
    for (const auto& argv : undo_) (void)testing::Run(argv);
  }

  // prefix: what runs a command in the end's namespace ({} for this one).
  Result<void> Shape(const std::vector<std::string>& prefix, const std::string& dev, std::uint64_t bitsPerSecond) {
    const std::uint64_t burst = std::max<std::uint64_t>(bitsPerSecond / 8 / 1000, 64 * 1024);
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"tc", "qdisc", "replace", "dev", dev, "root", "tbf", "rate", Cat(bitsPerSecond, "bit"),
                             "burst", Cat(burst), "latency", "5ms"});
    if (auto r = testing::RunOk(argv); !r) return Fail(Error::Wrap(Cat("shaping ", dev), r.error()));
    std::vector<std::string> undo = prefix;
    undo.insert(undo.end(), {"tc", "qdisc", "del", "dev", dev, "root"});
    undo_.push_back(std::move(undo));
    burst_ = burst;
    return Ok();
  }
  std::uint64_t Burst() const { return burst_; }

 private:
  std::vector<std::vector<std::string>> undo_;
  std::uint64_t burst_ = 0;
};

// A picked program's pings through the tunnel at 100 a second, with the link
// idle and while this (unpicked) program downloads from a server of the
// internet: through the split device and the system stack ("stack"), and the
// same download bound to the physical link, past the split device, paced to
// the rate the stack's download reached ("paced") and at full speed
// ("straight"). The three downloads stay open; each is read only while its
// kind is on. The kinds take turns a second at a time, in rotating order, so
// the shared machine's own load falls on all of them alike; a round is ten
// such turns of each kind (VELMO_BENCH_PINGS echoes). What the split device
// adds is the stack's p99 less the paced one's. Beside the tunnel's pings
// this program pings the hub's echo server bound to the physical link
// ("link"): what the download does to the link and the machine without any
// tunnel on the way. Run with --gtest_also_run_disabled_tests (bench.sh).
TEST_F(SplitE2E, DISABLED_BenchPingUnderBulk) {
  // The hub-client link's rate (VELMO_BENCH_LINK_RATE, e.g. 1gbit); unset,
  // the veth runs unshaped, as fast as the machine copies.
  std::optional<std::uint64_t> linkRate;
  if (const char* v = std::getenv("VELMO_BENCH_LINK_RATE"); v && *v) {
    linkRate = ParseLinkRate(v);
    ASSERT_TRUE(linkRate) << "VELMO_BENCH_LINK_RATE=\"" << v
                          << "\" is not a link rate: a whole number with kbit, mbit or gbit, from 1mbit to 400gbit (e.g. 1gbit)";
  }
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  const int perRound = std::max(100, EnvInt("VELMO_BENCH_PINGS", 1000));
  const int rounds = std::max(1, EnvInt("VELMO_BENCH_ROUNDS", 5));
  const std::string phys = RouteDev(kAPI);
  ASSERT_FALSE(phys.empty());
  ASSERT_TRUE(Through(GameSeen("udp", kOther)));

  // The bulk flows: downloads from a server of the internet (in the hub).
  const char* client = std::getenv("VELMO_SIM_NETNS");
  ASSERT_TRUE(client);
  const std::string base = std::string(client).substr(0, std::string(client).rfind('-'));
  const std::string hub = base + "-hub";
  const AddrPort from(kInternet.Addr(), static_cast<std::uint16_t>(kInternet.Port() + 1));
  // The link shaped both ways, so that the download's acknowledgements and
  // the pings' requests cross the same link as the data, as on a player's.
  LinkShape shape;
  std::string linkLine = "link between the client and the hub: unshaped (the veth at the machine's copy speed)";
  if (linkRate) {
    const std::vector<std::string> inHub = {"ip", "netns", "exec", hub};
    std::vector<std::string> route = inHub;
    route.insert(route.end(), {"ip", "-4", "route", "get", kClientDirect.ToString()});
    auto out = testing::RunOk(route);
    ASSERT_TRUE(out) << out.error().Text();
    auto at = out->find(" dev ");
    ASSERT_NE(at, std::string::npos) << *out;
    const std::string hubEnd = out->substr(at + 5, out->find(' ', at + 5) - at - 5);
    auto down = shape.Shape(inHub, hubEnd, *linkRate);
    ASSERT_TRUE(down) << down.error().Text();
    auto up = shape.Shape({}, phys, *linkRate);
    ASSERT_TRUE(up) << up.error().Text();
    linkLine = Cat("link between the client and the hub: ", *linkRate / 1'000'000, " Mbit/s both ways (token bucket on ",
                   hubEnd, " in the hub and ", phys, " here, burst ", shape.Burst(), " B, queue up to 5 ms)");
  }
  auto source = testing::Process::Start({"ip", "netns", "exec", hub, std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--source", from.ToString()});
  ASSERT_TRUE(source) << source.error().Text();
  ASSERT_TRUE(Eventually([&] { return (*source)->Output().find("ready") != std::string::npos; }, 60s))
      << (*source)->Output();
  // The simulator's edges and the hub's servers (not the download's source)
  // at real-time priority, unless VELMO_BENCH_SIM_RT=0.
  const int rt = EnvInt("VELMO_BENCH_SIM_RT", 1) ? SimRealTime({hub, base + "-e1", base + "-e2"}, (*source)->Pid()) : 0;
  // For a look at what the machine's other load does to the client: the
  // session's threads and the picked program at real-time priority too
  // (VELMO_BENCH_CLIENT_RT=1; the downloads' readers stay as they are).
  const bool clientRT = EnvInt("VELMO_BENCH_CLIENT_RT", 0) != 0;
  int clientThreads = 0;
  if (clientRT)
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      sched_param sp{};
      sp.sched_priority = 10;
      if (::sched_setscheduler(std::atoi(task.path().filename().c_str()), SCHED_RR, &sp) == 0) ++clientThreads;
    }

  enum Kind { kIdle, kStack, kPaced, kStraight, kKinds };
  const char* const names[kKinds] = {"idle", "stack", "paced", "straight"};
  struct Download {
    int fd = -1;
    std::atomic<bool> on{false}, stop{false};
    std::atomic<std::uint64_t> got{0};
    std::thread reader;
  };
  std::array<Download, kKinds> dl;
  auto close = [](Download& d) {
    d.stop.store(true);
    if (d.fd >= 0) ::shutdown(d.fd, SHUT_RDWR);
    if (d.reader.joinable()) d.reader.join();
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    d.stop.store(false);
  };
  auto open = [&](Download& d, bool straight, double rate) {
    close(d);
    d.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (straight) ::setsockopt(d.fd, SOL_SOCKET, SO_BINDTODEVICE, phys.c_str(), static_cast<socklen_t>(phys.size()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(from.Port());
    to.sin_addr.s_addr = htonl(from.Addr().As4());
    std::string hello = Cat("rate ", static_cast<unsigned long>(rate), "\n");
    if (::connect(d.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(d.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
      return false;
    timeval tv{0, 100000};
    ::setsockopt(d.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    d.reader = std::thread([&d] {
      sched_param none{};
      ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &none);
      std::vector<char> buf(256 * 1024);
      while (!d.stop.load()) {
        if (!d.on.load()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        ssize_t n = ::recv(d.fd, buf.data(), buf.size(), 0);
        if (n > 0) d.got.fetch_add(static_cast<std::uint64_t>(n));
        else if (n == 0) break;
      }
    });
    return true;
  };
  auto closeAll = [&] {
    for (auto& d : dl) close(d);
  };
  // Bytes a second of one download read alone: 1 s to get going, 2 s counted.
  auto alone = [&](Download& d) {
    d.on.store(true);
    std::this_thread::sleep_for(1s);
    std::uint64_t g0 = d.got.load();
    std::this_thread::sleep_for(2s);
    d.on.store(false);
    return static_cast<double>(d.got.load() - g0) / 2;
  };
  // The stack's download first, alone, for the rate the paced one keeps;
  // then the straight one alone. Read alone, no other download refills its
  // socket buffers on the same link meanwhile, as it does in the turns.
  bool opened = open(dl[kStack], false, 0);
  const double rate = opened ? alone(dl[kStack]) : 0;
  opened = opened && rate > 0 && open(dl[kStraight], true, 0);
  const double straightAlone = opened ? alone(dl[kStraight]) : 0;
  opened = opened && open(dl[kPaced], true, rate);
  if (!opened) closeAll();
  ASSERT_TRUE(opened) << "the downloads did not start";

  // The pings, each labelled by the turn it was sent in; the first 100 ms of
  // a turn are left out (what the turn before left queued).
  const int turnsPerRound = perRound / 100;
  const int turns = rounds * turnsPerRound * kKinds;
  const int total = turns * 100 + 200;
  std::vector<Echo> tunnel, link;
  std::thread game([&] {
    std::vector<std::string> argv = {dev->game, "--ping", kOther.ToString(), Cat(total)};
    if (clientRT) argv.insert(argv.begin(), {"chrt", "-r", "10"});
    auto r = testing::Run(argv, std::chrono::seconds(total / 100 + 60));
    if (!r || r->status != 0) return;
    std::size_t at = 0;
    for (std::size_t nl; (nl = r->output.find('\n', at)) != std::string::npos; at = nl + 1) {
      Echo e;
      if (std::sscanf(r->output.c_str() + at, "%lld %ld", reinterpret_cast<long long*>(&e.at), &e.rtt) == 2)
        tunnel.push_back(e);
    }
  });
  std::thread linkPing([&] { link = PingTimes(kOther, total, phys); });
  struct Turn {
    Kind kind;
    int round;
    std::int64_t from, to;
  };
  std::vector<Turn> done;
  // [round][kind]: bytes downloaded and seconds on.
  std::vector<std::array<double, kKinds>> bytes(static_cast<std::size_t>(rounds)), secs(bytes.size());
  std::vector<double> paceOf(bytes.size(), rate);  // bytes a second
  auto rateOf = [&](std::size_t r, int k) { return secs[r][k] > 0 ? bytes[r][k] / secs[r][k] : 0.0; };  // bytes a second
  auto nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  std::this_thread::sleep_for(500ms);  // both pingers under way
  for (int t = 0; t < turns; ++t) {
    const int cycle = t / kKinds;
    const Kind k = static_cast<Kind>((cycle + t) % kKinds);
    const std::size_t round = static_cast<std::size_t>(cycle / turnsPerRound);
    if (round > 0 && t == static_cast<int>(round) * turnsPerRound * kKinds) {
      // A new round: the paced download takes the stack's rate of the last.
      // The sender's pacing falls short of the rate it is asked for (by about
      // a tenth at several Gbit/s), so it is asked for that shortfall on top,
      // as the last round measured it.
      const std::size_t last = round - 1;
      const double got = rateOf(last, kPaced);
      const double shortfall = got > 0 ? std::clamp(paceOf[last] / got, 1.0, 1.5) : 1.0;
      paceOf[round] = rateOf(last, kStack) * shortfall;
      if (!open(dl[kPaced], true, paceOf[round])) break;
    }
    for (int i = 0; i < kKinds; ++i) dl[i].on.store(i == k);
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t g0 = dl[k].got.load();
    std::int64_t began = nowNs();
    std::this_thread::sleep_for(1s);
    secs[round][k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes[round][k] += static_cast<double>(dl[k].got.load() - g0);
    done.push_back({k, static_cast<int>(round), began + 100'000'000, nowNs()});
  }
  for (auto& d : dl) d.on.store(false);
  game.join();
  linkPing.join();
  closeAll();
  source->reset();
  ASSERT_GT(tunnel.size(), 0u);
  ASSERT_GT(link.size(), 0u);

  // [round][kind]: the round trips of the tunnel's and the link's pings.
  using Rtts = std::vector<long>;
  std::vector<std::array<Rtts, kKinds>> tun(static_cast<std::size_t>(rounds)), lnk(static_cast<std::size_t>(rounds));
  auto sort = [&](const std::vector<Echo>& echoes, std::vector<std::array<Rtts, kKinds>>& into) {
    for (const Echo& e : echoes) {
      auto it = std::upper_bound(done.begin(), done.end(), e.at, [](std::int64_t at, const Turn& t) { return at < t.to; });
      if (it != done.end() && e.at >= it->from) into[static_cast<std::size_t>(it->round)][it->kind].push_back(e.rtt);
    }
  };
  sort(tunnel, tun);
  sort(link, lnk);

  auto each = [&](const std::vector<std::array<Rtts, kKinds>>& v, Kind k, double q) {
    std::vector<double> out;
    for (const auto& r : v) out.push_back(Percentile(r[k], q));
    return out;
  };
  // Round by round, kind a's percentile less kind b's.
  auto less = [&](const std::vector<std::array<Rtts, kKinds>>& v, Kind a, Kind b, double q) {
    std::vector<double> out;
    for (const auto& r : v) out.push_back(Percentile(r[a], q) - Percentile(r[b], q));
    return out;
  };
  // All rounds' pings of one kind together.
  auto pooled = [&](const std::vector<std::array<Rtts, kKinds>>& v, Kind k, double q) {
    Rtts all;
    for (const auto& r : v) all.insert(all.end(), r[k].begin(), r[k].end());
    return Percentile(all, q);
  };
  auto lost = [&](Kind k) {
    long n = 0, of = 0;
    for (const auto& r : tun) {
      n += std::count(r[k].begin(), r[k].end(), -1L);
      of += static_cast<long>(r[k].size());
    }
    return Cat(n, " of ", of);
  };
  auto mbit = [&](Kind k) {
    double b = 0, t = 0;
    for (std::size_t r = 0; r < bytes.size(); ++r) {
      b += bytes[r][k];
      t += secs[r][k];
    }
    return t > 0 ? b * 8 / t / 1e6 : 0;
  };

  std::string perRoundLines;
  for (std::size_t r = 0; r < tun.size(); ++r) {
    std::string line = Cat("round ", r + 1, ":");
    for (int k = 0; k < kKinds; ++k)
      line += Cat(" ", names[k], " ", R3(Percentile(tun[r][k], 0.5)), "/", R3(Percentile(tun[r][k], 0.99)), " link ",
                  R3(Percentile(lnk[r][k], 0.99)),
                  k == kIdle ? "" : Cat(" @", std::lround(rateOf(r, k) * 8 / 1e6)),
                  k == kPaced ? Cat(" (paced to ", std::lround(paceOf[r] * 8 / 1e6), ")") : "", ";");
    perRoundLines += line + "\n";
  }
  Figures(Cat(
      linkLine, "\n",
      "ping through the tunnel, picked program, 100/s, under a download: idle; stack (through the split device and "
      "the system stack); paced (the same download past the split device, bound to the physical link, paced to the "
      "stack's rate); straight (the same, at full speed). The kinds take one-second turns in rotating order; ",
      rounds, " rounds of ", turnsPerRound, " turns of each kind; link: this program's echo to the hub, bound to the "
      "physical link, beside the tunnel's; simulator threads at real-time priority: ", rt,
      clientRT ? Cat(", and the client's: ", clientThreads, " and the picked program") : "",
      "\nper round, tunnel p50/p99 and link p99 in ms, @ Mbit/s:\n", perRoundLines,
      "medians over the rounds (p99 of all rounds' pings together after the semicolon):\nidle_p50_ms ",
      Spread(each(tun, kIdle, 0.5)), "\nidle_p99_ms ", Spread(each(tun, kIdle, 0.99)), "; ", R3(pooled(tun, kIdle, 0.99)),
      "\nidle_lost ", lost(kIdle), "\nbulk_p50_ms ", Spread(each(tun, kStack, 0.5)), "\nbulk_p99_ms ",
      Spread(each(tun, kStack, 0.99)), "; ", R3(pooled(tun, kStack, 0.99)), "\nbulk_lost ", lost(kStack),
      "\nadded_p99_ms ", Spread(less(tun, kStack, kIdle, 0.99), "stack less idle: the split device and what the download does to the machine"),
      "; ", R3(pooled(tun, kStack, 0.99) - pooled(tun, kIdle, 0.99)), "\nsplit_share_p99_ms ",
      Spread(less(tun, kStack, kPaced, 0.99), "stack less paced: the split device's own; goal <= 1"), "; ",
      R3(pooled(tun, kStack, 0.99) - pooled(tun, kPaced, 0.99)), "\nsplit_share_vs_straight_p99_ms ",
      Spread(less(tun, kStack, kStraight, 0.99), "stack less straight"), "; ",
      R3(pooled(tun, kStack, 0.99) - pooled(tun, kStraight, 0.99)), "\nsplit_share_p50_ms ",
      Spread(less(tun, kStack, kPaced, 0.5), "stack less paced"), "\nbulk_download_mbit_s ", R3(mbit(kStack)),
      "\npaced_bulk_p99_ms ", Spread(each(tun, kPaced, 0.99)), "; ", R3(pooled(tun, kPaced, 0.99)),
      "\npaced_added_p99_ms ", Spread(less(tun, kPaced, kIdle, 0.99), "what the download at the stack's rate does to the machine"),
      "\npaced_download_mbit_s ", R3(mbit(kPaced)), "\nstraight_bulk_p50_ms ",
      Spread(each(tun, kStraight, 0.5)), "\nstraight_bulk_p99_ms ", Spread(each(tun, kStraight, 0.99)), "; ",
      R3(pooled(tun, kStraight, 0.99)), "\nstraight_added_p99_ms ",
      Spread(less(tun, kStraight, kIdle, 0.99), "the same download past the split device"),
      "\nstraight_download_mbit_s ", R3(mbit(kStraight)), "\nlink_idle_p99_ms ", Spread(each(lnk, kIdle, 0.99)),
      "\nlink_added_p99_ms stack ", Spread(less(lnk, kStack, kIdle, 0.99)), ", paced ",
      Spread(less(lnk, kPaced, kIdle, 0.99)), ", straight ", Spread(less(lnk, kStraight, kIdle, 0.99)),
      "\nlink_rate_mbit_s ", linkRate ? Cat(*linkRate / 1'000'000) : std::string("unshaped"),
      "\nalone_bulk_download_mbit_s ", R3(rate * 8 / 1e6), "\nalone_straight_download_mbit_s ",
      R3(straightAlone * 8 / 1e6), "\nalone_download_through_stack_vs_straight_percent ",
      R3(straightAlone > 0 ? rate / straightAlone * 100 : 0),
      " (each read alone for 2 s before the turns)",
      "\ndownload_through_stack_vs_straight_percent ",
      R3(mbit(kStraight) > 0 ? mbit(kStack) / mbit(kStraight) * 100 : 0), "\n\n"));
  EXPECT_GT(mbit(kStack), 0);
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
    for (const auto& e : velmo::e2e::PingTimes(*target, std::atoi(argv[3])))
      std::printf("%lld %ld\n", static_cast<long long>(e.at), e.rtt);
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
