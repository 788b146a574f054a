// The live session's watchers end to end: the real App with the watchers the
// program installs (home, line, adaptive routing, live learning), a session
// through the real connection session in velmo-sim's client namespace, and
// small programs standing in for a game and for a download (scenario.json):
// - the game plays in one region, then moves to the other, and the session
//   follows it with its live event;
// - the home gateway stalls now and then, and the home warning comes;
// - a download beside the tunnel while the game's ping jumps gives the line
//   warning;
// - the game talks to a server outside the tunnel: the server is held out of
//   it, reported once, routed once the service knows it but still held, and
//   released 90 s after the game stops using it (the App runs on a clock of
//   the test's, moved on in steps where the wait is long).
//
// Started without the simulator, the program starts one with itself as the
// command, so that it runs inside the client namespace; without root it skips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "desktop/core/app.h"
#include "desktop/core/testutil.h"
#include "desktop/live/watchers/home_net.h"
#include "desktop/live/live.h"
#include "desktop/live/plugs.h"
#include "learn/bpftrace_linux.h"
#include "learn/programs.h"
#include "learn/polltrace_linux.h"
#include "learn/trace.h"
#include "learn/trace_fallback.h"
#include "simctl.h"
#include "testing/netns.h"

namespace velmo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The scenario's places.
const std::string kGame = "arena";
const char* const kClient = "198.18.0.2";
const char* const kHome = "192.168.77.1";
const char* const kServerEU = "198.19.1.10";
const char* const kServerSE = "198.19.2.10";

// The game's program name, of this run: live learning finds the game's
// processes by name among every namespace's, another copy's game among them.
std::string GameExe() { return Cat("Arena", ::getpid(), ".exe"); }

// A game: one connected UDP socket sending 50 packets a second to its server.
constexpr const char* kGameScript = R"(
import socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.connect((sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 27015))
print("ready", flush=True)
while True:
    try: u.send(b"game")
    except OSError: pass
    time.sleep(0.02)
)";

// A file server on the physical internet (in the hub): every request gets
// about 25 Mbit/s for 30 s.
constexpr const char* kFileServer = R"(
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("203.0.113.80", 8081))
s.listen(4)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    try:
        c.recv(4096)
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        end = time.time() + 30
        while time.time() < end:
            c.sendall(b"x" * 32768)
            time.sleep(0.01)
    except OSError: pass
    c.close()
)";

std::string HubNetns() {
  std::string client = std::getenv("VELMO_SIM_NETNS");
  return client.substr(0, client.rfind('-')) + "-hub";
}

// This computer's adapters, with the simulator's home gateway as the
// gateway of the client's adapter (its default route leads into the hub).
class HomeAdapters final : public desktop::NetAdapters {
 public:
  Result<std::vector<desktop::HomeAdapter>> List() override {
    auto l = sys_->List();
    if (!l) return l;
    for (auto& a : *l)
      if (std::find(a.unicast.begin(), a.unicast.end(), *IPAddr::Parse(kClient)) != a.unicast.end())
        a.gateways = {*IPAddr::Parse(kHome)};
    return l;
  }
  std::optional<desktop::AdapterCounters> Bytes(std::uint64_t luid) override { return sys_->Bytes(luid); }

 private:
  std::unique_ptr<desktop::NetAdapters> sys_ = desktop::NewNetAdapters();
};

struct WatchE2E : ::testing::Test {
  // With a test clock: it follows real time in small steps, and Jump moves
  // it on at once.
  bool testClock = false;
  std::unique_ptr<FakeClock> fake;
  std::thread driver;
  std::atomic<bool> stopDriver{false};
  void Jump(Duration d) { fake->Advance(d); }

  void SetUp() override {
    api = std::getenv("VELMO_SIM_API") ? std::getenv("VELMO_SIM_API") : "";
    if (api.empty()) GTEST_SKIP() << "needs root and ip netns (runs inside velmo-sim)";
    std::string t = (fs::temp_directory_path() / "watch-e2e-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    sim = std::make_unique<Sim>(api);
    ASSERT_TRUE(sim->Reset());
    desktop::Options o = desktop::testutil::SystemOptions(dir.string(), api, "app");
    if (testClock) {
      fake = std::make_unique<FakeClock>();
      driver = std::thread([this] {
        while (!stopDriver) {
          std::this_thread::sleep_for(5ms);
          fake->Advance(5ms);
        }
      });
      o.env.clock = fake.get();
    }
    // A tick needs 30 of the game's packets within its 3 s: the kernel trace
    // sees each of them. Where the kernel refuses it, the table trace sees a
    // socket once per poll: it polls as often as the machine allows. The
    // traces' names are locked in a folder of this run's, so that another
    // copy of this test traces beside it.
    std::string locks = (dir / "locks").string();
    learn::SetTraceSource(learn::WithFallback(learn::NewBpfSource({.lock_dir = locks}),
                                              learn::NewPollSource({.lock_dir = locks, .interval = 10ms}),
                                              DefaultLogger()));
    auto live = std::make_shared<desktop::LiveEnv>();
    live->raisePriority = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    desktop::WatchSystem ws;
    ws.adapters = [] { return std::make_unique<HomeAdapters>(); };
    // The line watch names the programs that moved the most bytes; here only
    // the ones this test starts count, not what else runs on the machine.
    ws.talkers = [](const ContextPtr& ctx, Duration window, const std::vector<std::string>& exclude)
        -> Result<std::pair<std::vector<learn::Talker>, Error>> {
      auto r = learn::Talkers(ctx, window, exclude);
      if (r) std::erase_if(r->first, [](const learn::Talker& p) { return p.Name != "wget" && p.Name != "python3"; });
      return r;
    };
    desktop::plugWatchers(*live, ws);
    desktop::plugAdaptive(*live);
    desktop::plugLine(*live, ws);
    o.env.live = live;
    auto a = desktop::App::New(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    app = std::move(*a);
    ASSERT_TRUE(app->RequestCode("watch@velmo.test"));
    auto acc = app->Login("watch@velmo.test", "123456");
    ASSERT_TRUE(acc) << acc.error().Text();
  }
  void TearDown() override {
    for (auto& p : procs) p.reset();
    if (app) app->Shutdown();
    app.reset();
    stopDriver = true;
    if (driver.joinable()) driver.join();
    learn::SetTraceSource(nullptr);
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Starts a copy of python3 named exe running script with args.
  void Start(const std::string& exe, const char* script, const std::vector<std::string>& args = {}) {
    fs::path p = dir / exe;
    if (!fs::exists(p)) fs::create_symlink("/usr/bin/python3", p);
    std::vector<std::string> argv = {p.string(), "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto g = velmo::testing::Process::Start(argv);
    ASSERT_TRUE(g) << g.error().Text();
    procs.push_back(std::move(*g));
  }
  void Run(const std::vector<std::string>& argv) {
    auto g = velmo::testing::Process::Start(argv);
    ASSERT_TRUE(g) << g.error().Text();
    procs.push_back(std::move(*g));
  }

  // One poll of the page, keeping the events it hands over.
  desktop::LiveView Poll() {
    desktop::LiveView v = desktop::Live(*app);
    events.insert(events.end(), v.Events.begin(), v.Events.end());
    return v;
  }
  // The first event whose text begins with prefix; polls the page every
  // second until it comes or the limit.
  std::optional<desktop::LiveEvent> WaitEvent(const std::string& prefix, Duration limit) {
    std::optional<desktop::LiveEvent> got;
    Eventually([&] {
      Poll();
      for (const auto& e : events)
        if (e.text.starts_with(prefix)) {
          got = e;
          return true;
        }
      return false;
    }, limit, 1s);
    return got;
  }
  std::string Events() const {
    std::string out;
    for (const auto& e : events) out += e.kind + " " + e.text + "\n";
    return out;
  }

  std::string api;
  fs::path dir;
  std::unique_ptr<Sim> sim;
  std::unique_ptr<desktop::App> app;
  std::vector<std::unique_ptr<velmo::testing::Process>> procs;
  std::vector<desktop::LiveEvent> events;
};

TEST_F(WatchE2E, TheSessionFollowsTheGameToAnotherRegion) {
  auto v = desktop::startPlay(*app, kGame, "auto", {});
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE(v->Adaptive);
  ASSERT_EQ(v->Servers, 2);

  Start(GameExe(), kGameScript, {kServerEU});
  auto eu = WaitEvent("Игра на сервере: Frankfurt", 15s);
  ASSERT_TRUE(eu) << Events();
  EXPECT_EQ(eu->kind, "info");
  EXPECT_EQ(eu->note.rfind("Маршрут: вход Amsterdam → выход Frankfurt.", 0), 0u) << eu->note;

  // The match moves to the other region.
  procs.clear();
  Start(GameExe(), kGameScript, {kServerSE});
  auto se = WaitEvent("Игра перешла на сервер: Stockholm", 15s);
  ASSERT_TRUE(se) << Events();
  EXPECT_EQ(se->kind, "good");
  EXPECT_EQ(se->note, "Маршрут к нему был готов заранее: вход Amsterdam → выход Frankfurt. Ускорение не прерывалось.");
  EXPECT_TRUE(Poll().Running);
  ASSERT_TRUE(desktop::stopPlay(*app));
}

TEST_F(WatchE2E, AStallingRouterAndADownloadGiveTheirWarnings) {
  auto v = desktop::startPlay(*app, kGame, "auto", {});
  ASSERT_TRUE(v) << v.error().Text();

  // The home gateway answers every tenth echo after 45 ms instead of 3 ms,
  // and the game's ping jumps with it.
  auto home = WaitEvent("Скачки в домашней сети: роутер отвечает до ", 45s);
  ASSERT_TRUE(home) << Events();
  EXPECT_EQ(home->kind, "warn");
  // "… до N мс": the 95th percentile, at least the stall.
  const std::string upTo = home->text.substr(std::string("Скачки в домашней сети: роутер отвечает до ").size());
  EXPECT_TRUE(upTo.ends_with(" мс")) << home->text;
  EXPECT_GE(std::atoi(upTo.c_str()), 45) << home->text;
  EXPECT_EQ(home->note,
            "Роутер не успевает: обычно его грузят загрузки на других устройствах — телевизор, телефоны, торренты. "
            "Поставьте их на паузу или перезагрузите роутер.");

  // A download beside the tunnel.
  Run({"ip", "netns", "exec", HubNetns(), "python3", "-c", kFileServer});
  ASSERT_TRUE(Eventually([&] { return procs.back()->Output().find("ready") != std::string::npos; }, 10s));
  Run({"wget", "-q", "-O", "/dev/null", "http://203.0.113.80:8081/"});
  auto line = WaitEvent("Пинг скачет: ", 30s);
  ASSERT_TRUE(line) << Events() << "line " << Poll().Line.text << "\n" << procs[0]->Output() << procs[1]->Output();
  EXPECT_EQ(line->kind, "warn");
  // The kernel trace counts bytes per program, so the warning names wget;
  // the file server runs on this machine too (in the hub's namespace) and
  // may be named beside it.
  const bool named = line->text.starts_with("Пинг скачет: wget качает ") ||
                     line->text.starts_with("Пинг скачет: wget и python3 качают ") ||
                     line->text.starts_with("Пинг скачет: python3 и wget качают ");
  EXPECT_TRUE(named) << line->text;
  EXPECT_TRUE(line->text.ends_with(" Мбит/с")) << line->text;
  EXPECT_EQ(line->note,
            "Поставьте загрузку на паузу до конца матча: на медленном канале она забивает очередь в роутере, и пинг "
            "скачет при любом маршруте.");
  auto view = nlohmann::json::parse(Poll().Line.text);
  EXPECT_GE(view.value("down_mbps", 0.0), 5) << view.dump();
  EXPECT_EQ(view.value("busy", false), true) << view.dump();
  ASSERT_TRUE(desktop::stopPlay(*app));
}

// Whether the client's route to addr leads into the tunnel (not through the
// adapter into the hub).
bool Tunnelled(const std::string& addr) {
  auto r = velmo::testing::RunOk({"ip", "route", "get", addr});
  return r && r->find(" via 198.18.0.1 ") == std::string::npos;
}

struct HeldE2E : WatchE2E {
  HeldE2E() { testClock = true; }
};

// The server outside the tunnel: on the physical internet, in the hub.
const char* const kOutside = "203.0.113.80";

TEST_F(HeldE2E, AServerOutsideTheTunnelIsHeldReportedOnceAndReleased) {
  {
    std::lock_guard lk(app->mu);
    app->st.Set.GameProcs[kGame] = GameExe();
  }
  std::uint64_t mark = sim->LastSeq();
  auto v = desktop::startPlay(*app, kGame, "auto", {});
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_FALSE(Tunnelled(kOutside));
  ASSERT_FALSE(Tunnelled("203.0.113.81"));
  Start(GameExe(), kGameScript, {kOutside, "8080"});
  ASSERT_TRUE(Eventually([&] { return procs.back()->Output().find("ready") != std::string::npos; }, 10s));

  auto learnRequests = [&] {
    std::vector<nlohmann::json> out;
    if (auto reqs = sim->Requests(mark))
      for (const auto& r : *reqs)
        if (r.method == "POST" && r.path == "/v1/learn") out.push_back(nlohmann::json::parse(r.body));
    return out;
  };
  // A tick of the adaptive loop listens to the game for 3 s (under load a
  // tick may see fewer than 30 packets: then the next one).
  bool reported = false;
  for (int i = 0; i < 3 && !reported; ++i) {
    Jump(20s);
    reported = Eventually([&] { return !learnRequests().empty(); }, 8s);
  }
  ASSERT_TRUE(reported) << Events();
  const MonoTime reportedAt = fake->Now();  // a few seconds after the tick that saw the server
  auto reqs = learnRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].value("live", false), true);
  EXPECT_EQ(reqs[0].value("game", ""), kGame);
  EXPECT_EQ(reqs[0].value("process", ""), GameExe());
  ASSERT_EQ(reqs[0]["targets"].size(), 1u) << reqs[0].dump();
  EXPECT_EQ(reqs[0]["targets"][0].value("addr", ""), Cat(kOutside, ":8080")) << reqs[0].dump();

  // The next tick sees the game still using the server; then the game
  // stops. A later tick takes the newer rules, which route the server's
  // network into the tunnel, but the server stays held out.
  Jump(20s);
  std::this_thread::sleep_for(6s);  // the tick's 3 s trace
  procs.clear();
  const MonoTime stopped = fake->Now();
  // A tick that comes while the previous one still runs is left out, so
  // the third may take another step.
  bool routed = false;
  for (int i = 0; i < 3 && !routed; ++i) {
    Jump(20s);
    routed = Eventually([&] { return Tunnelled("203.0.113.81"); }, 4s);
  }
  ASSERT_TRUE(routed) << Events();
  EXPECT_FALSE(Tunnelled(kOutside));
  EXPECT_EQ(learnRequests().size(), 1u);

  // 90 s after the last tick that saw it (the one that reported it, or the
  // next one unless it was left out) the hold ends, and the server's
  // traffic enters the tunnel like the rest of its network.
  std::optional<Duration> released;
  for (int i = 0; i < 16 && !released; ++i) {
    if (Tunnelled(kOutside)) {
      released = fake->Now() - stopped;
      break;
    }
    Jump(10s);
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(released) << Events();
  // Held for 90 s at least from the tick that reported it, and released
  // within a tick or two of 90 s after the stop.
  const double sinceReport = std::chrono::duration<double>(stopped + *released - reportedAt).count();
  const double sinceStop = std::chrono::duration<double>(*released).count();
  EXPECT_GT(sinceReport, 82) << "released too early";
  EXPECT_LT(sinceStop, 135) << "released too late";
  EXPECT_EQ(learnRequests().size(), 1u);
  EXPECT_TRUE(Poll().Running);
  ASSERT_TRUE(desktop::stopPlay(*app));
}

}  // namespace
}  // namespace velmo::e2e

int main(int argc, char** argv) {
  if (!std::getenv("VELMO_SIM_API") && velmo::testing::CanUseNetns())
    return velmo::e2e::RunInsideSim(VELMO_SIM_PATH, VELMO_E2E_SCENARIO, argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
