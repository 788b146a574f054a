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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "apiclient/client.h"
#include "base/strings.h"
#include "device/keys.h"
#include "session/routes.h"
#include "session/session.h"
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

std::optional<AddrPort> Seen(const std::string& proto, const AddrPort& target) {
  return proto == "tcp" ? TCPSeen(target) : EchoSeen(target);
}

// The device, registered once per run, and the picked program's copy.
struct Device {
  std::string api;
  device::Identity id;
  IPAddr address;
  std::string game;  // the path of the copy named kGameName
};
Device* dev = nullptr;

class Env final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* api = std::getenv("VELMO_SIM_API");
    if (!api) return;
    auto priv = device::NewPrivateKey();
    ASSERT_TRUE(priv);
    auto pub = device::PublicKeyOf(*priv);
    ASSERT_TRUE(pub);
    static Device d;
    d.api = api;
    d.id.PrivateKey = device::EncodeKey(*priv);
    d.id.PublicKey = device::EncodeKey(*pub);
    auto client = Client("");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto reg = client->RegisterWithSession(*ctx, "e2e-account", d.id.PublicKey, "e2e");
    ASSERT_TRUE(reg) << reg.error().Text();
    d.id.DeviceID = reg->DeviceID;
    d.id.Token = reg->Token;
    d.id.Address = reg->Address;
    d.address = *IPAddr::Parse(reg->Address);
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
  static std::shared_ptr<apiclient::Client> Client(const std::string& token) {
    apiclient::ClientOptions o;
    o.fallback_dns.clear();
    return apiclient::Client::New(std::getenv("VELMO_SIM_API"), token, o);
  }

 private:
  std::filesystem::path dir_;
};

class Events {
 public:
  void Add(const Event& e) {
    std::lock_guard lk(mu_);
    all_.push_back(e);
    cv_.notify_all();
  }
  std::optional<Event> Wait(const std::string& kind, Duration limit) {
    std::unique_lock lk(mu_);
    std::optional<Event> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : all_)
        if (e.Kind == kind) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> all_;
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

class SplitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dev) GTEST_SKIP() << "runs inside velmo-sim (as root)";
    sim = std::make_unique<Sim>(dev->api);
    ASSERT_TRUE(sim->Reset());
    session::portHint.store(0);
  }
  void TearDown() override {
    if (s) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
      (void)s->Close(*ctx);
      s.reset();
    }
  }

  session::Options Opts(Events& ev) {
    session::Options o;
    o.API = Env::Client(dev->id.Token);
    o.Identity = dev->id;
    o.Request.Game = "arena";
    o.Request.Region = "eu";
    o.Request.Split = true;
    o.Split = session::SplitOptions{{kGameName}};
    o.OnEvent = [&ev](const Event& e) { ev.Add(e); };
    return o;
  }
  std::unique_ptr<session::Session> Start(session::Options o) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 45s);
    auto r = session::Start(*ctx, std::move(o));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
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

  std::unique_ptr<Sim> sim;
  std::unique_ptr<session::Session> s;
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
  if (!std::getenv("VELMO_SIM_API") && velmo::testing::CanUseNetns()) {
    std::vector<std::string> args = {VELMO_SIM_PATH, "--scenario", VELMO_E2E_SCENARIO, "--die-with-parent", "--",
                                     std::filesystem::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(cargs[0], cargs.data());
      std::perror("exec velmo-sim");
      ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velmo::e2e::Env);
  return RUN_ALL_TESTS();
}
