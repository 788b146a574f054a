// A live session of the real App end to end: sign-in, forecast, start
// through the real connection session (adapter, routes, tunnel device) in
// the simulator's client namespace, the live pings through the tunnel,
// directly and to the home gateway against the simulator's delayed echo
// responders, a failover seen as live events, the stop's summary and the
// match report the simulator receives (scenario.json).
//
// Started without the simulator, the program starts one with itself as the
// command, so that it runs inside the client namespace; without root it skips.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/core/app.h"
#include "desktop/core/testutil.h"
#include "desktop/live/live.h"
#include "desktop/live/pinger.h"
#include "simctl.h"
#include "testing/netns.h"

namespace velmo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The scenario's places.
const std::string kGame = "arena", kEdge1 = "ams1", kEdge2 = "waw1";
const double kTunnelDelay = 20, kDirectDelay = 40, kHomeDelay = 5;
const char* const kHome = "192.168.77.1";

using desktop::testutil::TempDir;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct LiveE2E : ::testing::Test {
  void SetUp() override {
    api = std::getenv("VELMO_SIM_API") ? std::getenv("VELMO_SIM_API") : "";
    if (api.empty()) GTEST_SKIP() << "needs root and ip netns (runs inside velmo-sim)";
    sim = std::make_unique<Sim>(api);
    ASSERT_TRUE(sim->Reset());
    desktop::Options o = desktop::testutil::SystemOptions(dir.Path(), api, "app");
    auto live = std::make_shared<desktop::LiveEnv>();
    // The home link of the client namespace is the simulator's home gateway.
    live->detectHome = [](const IPAddr&) {
      return desktop::HomeLink{.gateway = *IPAddr::Parse(kHome), .link = "ethernet", .router = true, .adapter = 1};
    };
    live->raisePriority = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    o.env.live = live;
    auto a = desktop::App::New(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    app = std::move(*a);
  }
  void TearDown() override {
    if (app) app->Shutdown();
  }

  // One poll of the page, keeping what it hands over.
  desktop::LiveView Poll() {
    desktop::LiveView v = desktop::Live(*app);
    samples.insert(samples.end(), v.Samples.begin(), v.Samples.end());
    events.insert(events.end(), v.Events.begin(), v.Events.end());
    return v;
  }
  bool HasEvent(const std::string& text) const {
    return std::any_of(events.begin(), events.end(), [&](const desktop::LiveEvent& e) { return e.text == text; });
  }
  std::vector<double> Column(std::optional<double> desktop::LiveSample::*c) const {
    std::vector<double> out;
    for (const auto& s : samples)
      if (s.*c) out.push_back(*(s.*c));
    return out;
  }

  std::string api;
  std::unique_ptr<Sim> sim;
  TempDir dir;
  std::unique_ptr<desktop::App> app;
  std::vector<desktop::LiveSample> samples;
  std::vector<desktop::LiveEvent> events;
};

void SignInOnce(LiveE2E& t) {
  ASSERT_TRUE(t.app->RequestCode("e2e@velmo.test"));
  ASSERT_TRUE(t.app->Login("e2e@velmo.test", "123456"));
}

TEST_F(LiveE2E, AGameSessionPingsEveryPathFailsOverStopsAndReports) {
  ASSERT_TRUE(app->RequestCode("e2e@velmo.test"));
  auto acc = app->Login("e2e@velmo.test", "123456");
  ASSERT_TRUE(acc) << acc.error().Text();
  std::uint64_t mark = sim->LastSeq();

  auto v = desktop::startPlay(*app, kGame, "auto", {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Edge, kEdge1);
  EXPECT_EQ(v->EdgeCity, "Amsterdam");
  EXPECT_EQ(v->Exit, "fra-x");
  EXPECT_EQ(v->ExitCity, "Frankfurt");
  EXPECT_EQ(v->Region, "eu");
  EXPECT_EQ(v->RegionName, "Europe — Frankfurt");
  EXPECT_EQ(v->Protocol, "WireGuard");

  // The page polls every second; the monitor pings the region's UDP echo
  // through the tunnel and directly, and the home gateway.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(1s);
    desktop::LiveView lv = Poll();
    ASSERT_TRUE(lv.Running);
  }
  EXPECT_TRUE(HasEvent("Туннель поднят · вход Amsterdam"));
  auto o = Column(&desktop::LiveSample::o), d = Column(&desktop::LiveSample::d), h = Column(&desktop::LiveSample::h);
  ASSERT_GE(o.size(), 10u);
  ASSERT_GE(d.size(), 10u);
  ASSERT_GE(h.size(), 10u);
  // Each path shows its own responder's delay: the tunnel's server, the
  // direct one behind the hub, the home gateway.
  // The tunnel adds well under a millisecond to its server's delay on an
  // idle machine, a few on a busy one; a median nearer the direct path's
  // delay than the tunnel's is a ping that did not go through the tunnel.
  EXPECT_GE(Median(o), kTunnelDelay);
  EXPECT_LT(Median(o), (kTunnelDelay + kDirectDelay) / 2);
  EXPECT_GE(Median(d), kDirectDelay);
  EXPECT_GE(Median(h), kHomeDelay);
  EXPECT_LT(Median(h), kTunnelDelay);

  // The edge goes silent: the page sees the failover as events.
  ASSERT_TRUE(sim->SetGate(kEdge1, "all", true));
  bool failed = Eventually([&] {
    Poll();
    return HasEvent("Переключились на вход Warsaw");
  }, 40s, 1s);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(HasEvent("Вход Amsterdam не отвечает"));
  // "boost" again once the new edge answers through the tunnel.
  desktop::LiveView lv;
  EXPECT_TRUE(Eventually([&] {
    lv = Poll();
    return lv.State == "boost";
  }, 30s, 200ms)) << lv.State;
  EXPECT_EQ(lv.Edge, kEdge2);
  EXPECT_EQ(lv.Failovers, 1);

  // A match report needs a minute of samples.
  while (samples.size() < 70) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(Poll().Running);
  }
  auto sum = desktop::stopPlay(*app);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(sum->Game, kGame);
  EXPECT_EQ(sum->GameName, "Arena");
  EXPECT_GE(sum->Samples, 70);
  EXPECT_EQ(sum->Failovers, 1);
  EXPECT_GE(sum->AvgO, kTunnelDelay);
  EXPECT_GE(sum->AvgD, kDirectDelay);
  EXPECT_GE(sum->MedO, kTunnelDelay);
  EXPECT_GE(sum->MedD, kDirectDelay);
  EXPECT_GT(sum->RxBytes, 0u);
  EXPECT_FALSE(sum->Home.empty());
  EXPECT_FALSE(desktop::Live(*app).Running);

  // The service heard the disconnect and the match report.
  json report;
  bool reported = Eventually([&] {
    auto reqs = sim->Requests(mark);
    if (!reqs) return false;
    for (const auto& r : *reqs)
      if (r.method == "POST" && r.path == "/v1/matches") {
        report = json::parse(r.body);
        return true;
      }
    return false;
  }, 10s);
  ASSERT_TRUE(reported);
  EXPECT_EQ(report.value("game", ""), kGame);
  EXPECT_EQ(report.value("region", ""), "eu");
  EXPECT_EQ(report.value("edge", ""), kEdge2);
  EXPECT_EQ(report.value("failovers", 0), 1);
  EXPECT_EQ(report.value("app_version", ""), "1.13.1");
  EXPECT_GE(report["via"].value("median_ms", 0.0), kTunnelDelay);
  EXPECT_GE(report["isp"].value("median_ms", 0.0), kDirectDelay);
  EXPECT_EQ(report["home"].value("link", ""), "ethernet");
  EXPECT_GE(report["home"]["ping"].value("median_ms", 0.0), kHomeDelay);
  bool disconnected = false;
  if (auto reqs = sim->Requests(mark))
    for (const auto& r : *reqs) disconnected |= r.path == "/v1/disconnect";
  EXPECT_TRUE(disconnected);
}

// The edge goes silent and the failover finds no other edge: the session is
// failing; the edge answers again on its own, and the state says so without
// a failover.
TEST_F(LiveE2E, TheEdgeBackAfterAFailedFailoverEndsFailing) {
  ASSERT_TRUE(app->RequestCode("e2e@velmo.test"));
  ASSERT_TRUE(app->Login("e2e@velmo.test", "123456"));
  auto v = desktop::startPlay(*app, kGame, "auto", {});
  ASSERT_TRUE(v) << v.error().Text();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(Poll().Running);
  }
  // Each failover while the edge is silent is refused.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sim->Script(R"({"path":"/v1/connect","when":"failover","status":503,"code":"no_edge","message":"none"})"));
  ASSERT_TRUE(sim->SetGate(kEdge1, "all", true));
  std::string state;
  ASSERT_TRUE(Eventually([&] {
    state = Poll().State;
    return HasEvent("Запасной вход пока не найден") && state == "failing";
  }, 30s, 500ms)) << state;
  ASSERT_TRUE(sim->SetGate(kEdge1, "all", false));
  desktop::LiveView lv;
  EXPECT_TRUE(Eventually([&] {
    lv = Poll();
    return lv.State == "boost";
  }, 20s, 500ms)) << lv.State;
  EXPECT_EQ(lv.Edge, kEdge1);
  EXPECT_EQ(lv.Failovers, 0);
  ASSERT_TRUE(desktop::stopPlay(*app));
}

// Both edges silent from before the start, the service answering: the
// failovers between them switch from one silent edge to the other, and no
// poll reads "boost" while nothing answers through the tunnel.
TEST_F(LiveE2E, BetweenSilentEdgesNoPollReadsBoost) {
  SignInOnce(*this);
  ASSERT_TRUE(sim->SetGate(kEdge1, "all", true));
  ASSERT_TRUE(sim->SetGate(kEdge2, "all", true));
  ASSERT_TRUE(desktop::startPlay(*app, kGame, "auto", {}));
  int polls = 0, boost = 0;
  desktop::LiveView v;
  EXPECT_TRUE(Eventually([&] {
    v = Poll();
    ++polls;
    boost += v.Running && v.State == "boost";
    return v.Failovers >= 2;
  }, 60s, 500ms)) << v.Failovers << " failovers";
  std::printf("between silent edges: %d of %d polls on boost, %lld failovers\n", boost, polls,
              static_cast<long long>(v.Failovers));
  EXPECT_EQ(boost, 0);
  EXPECT_TRUE(v.Running);
  (void)desktop::stopPlay(*app);
}

// The adapter renamed under a running session is still the session's own:
// a failover goes ahead, and the stop removes the adapter by its new name.
TEST_F(LiveE2E, ARenamedAdapterStillFailsOver) {
  SignInOnce(*this);
  ASSERT_TRUE(desktop::startPlay(*app, kGame, "auto", {}));
  ASSERT_TRUE(Eventually([&] { return Poll().State == "boost"; }, 30s, 200ms));
  const std::string renamed = "VelmoR" + std::to_string(::getpid() % 100000);
  if (std::system(("ip link set dev Velmo name " + renamed).c_str()) != 0)
    GTEST_SKIP() << "this kernel renames no interface that is up";
  ASSERT_TRUE(sim->SetGate(kEdge1, "all", true));
  EXPECT_TRUE(Eventually([&] {
    Poll();
    return HasEvent("Переключились на вход Warsaw") || HasEvent("Запасной вход пока не найден");
  }, 60s, 500ms));
  EXPECT_TRUE(HasEvent("Переключились на вход Warsaw"));
  EXPECT_FALSE(HasEvent("Запасной вход пока не найден"));
  ASSERT_TRUE(desktop::stopPlay(*app));
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + renamed)) << "the renamed adapter outlived the session";
}

// The adapter deleted under a running session: the page reads "failing",
// never "boost", and no tunnel ping is taken from the direct path.
TEST_F(LiveE2E, WithoutItsAdapterTheSessionIsFailingAndHasNoTunnelPing) {
  ASSERT_TRUE(app->RequestCode("e2e@velmo.test"));
  ASSERT_TRUE(app->Login("e2e@velmo.test", "123456"));
  ASSERT_TRUE(desktop::startPlay(*app, kGame, "auto", {}));
  ASSERT_TRUE(Eventually([&] {
    Poll();
    return !Column(&desktop::LiveSample::o).empty();
  }, 20s, 500ms));
  ASSERT_EQ(std::system("ip link del Velmo"), 0);
  samples.clear();
  desktop::LiveView v;
  EXPECT_TRUE(Eventually([&] {
    v = Poll();
    return v.State == "failing";
  }, 30s, 500ms)) << v.State;
  // Fifteen seconds more: failing throughout, no tunnel ping.
  int boost = 0;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(1s);
    v = Poll();
    boost += v.Running && v.State == "boost";
  }
  EXPECT_EQ(boost, 0);
  EXPECT_EQ(v.Failovers, 0);
  auto o = Column(&desktop::LiveSample::o), d = Column(&desktop::LiveSample::d);
  std::printf("after the adapter went: %zu tunnel pings (median %.1f ms), %zu direct (median %.1f ms), %d polls on boost\n",
              o.size(), Median(o), d.size(), Median(d), boost);
  EXPECT_TRUE(o.empty()) << "a tunnel ping without a tunnel: median " << Median(o) << " ms";
  (void)desktop::stopPlay(*app);
}

// This computer found signed out while a session runs: the session's end
// still says so to the service under the device's token, so that the
// service no longer counts the device on its edge. Once by a failover whose
// connect and re-registration the service both refuse (the session ends
// "unauthorized"), once by the account check after the sign-in ended
// elsewhere, before the page's Stop.
TEST_F(LiveE2E, AnEndSignedOutLeavesNoDeviceOnAnEdge) {
  struct Case {
    const char* name;
    bool byFailover;
  } const cases[] = {{"a failover refused twice", true}, {"the account check, then Stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim->Reset());
    SignInOnce(*this);
    ASSERT_TRUE(desktop::startPlay(*app, kGame, "auto", {}));
    ASSERT_TRUE(Eventually([&] {
      auto on = sim->Connected();
      return on && on->size() == 1;
    }, 60s, 200ms));
    const std::uint64_t mark = sim->LastSeq();
    if (c.byFailover) {
      ASSERT_TRUE(sim->Script(R"({"path":"/v1/connect","when":"failover","status":401,"code":"unauthorized"})"));
      ASSERT_TRUE(sim->Script(R"({"path":"/v1/devices","status":401,"code":"unauthorized"})"));
      ASSERT_TRUE(sim->SetGate(kEdge1, "all", true));
      desktop::LiveView v;
      ASSERT_TRUE(Eventually([&] {
        v = Poll();
        return !v.Running && v.Ended == "unauthorized";
      }, 60s, 200ms)) << v.State << " " << v.Ended;
    } else {
      std::string session;
      {
        std::lock_guard lk(app->mu);
        session = app->st.Session;
      }
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
      ASSERT_TRUE(app->api->Logout(*ctx, session));
      cancel();
      auto acc = app->Account();
      ASSERT_TRUE(acc) << acc.error().Text();
      ASSERT_FALSE(*acc);
      ASSERT_FALSE(app->signedIn());
      (void)desktop::stopPlay(*app);
    }
    int status = 0;
    ASSERT_TRUE(Eventually([&] {
      auto reqs = sim->Requests(mark);
      if (reqs)
        for (const auto& r : *reqs)
          if (r.path == "/v1/disconnect") status = r.status;
      return status != 0;
    }, 60s, 200ms));
    EXPECT_EQ(status, 204);
    auto on = sim->Connected();
    ASSERT_TRUE(on) << on.error().Text();
    EXPECT_TRUE(on->empty()) << on->front();
    ASSERT_TRUE(sim->SetGate(kEdge1, "all", false));
  }
}

// One restart as the page makes it after "readdressed": the service moves
// the device to another address at a failover, the session ends, and the
// start follows at once while the old session's disconnect is held heldMs.
struct Restarted {
  bool started = false;
  bool adapterLost = false;         // no adapter while the new session ran
  bool boostWithoutTunnel = false;  // the page read "boost" without an adapter
  double endToStart = 0;            // seconds from the end read to the start's answer
};

Restarted RestartAfterReaddressed(LiveE2E& t, std::int64_t heldMs) {
  Restarted out;
  const std::string held = R"({"path":"/v1/disconnect","delay_ms":)" + std::to_string(heldMs) + "}";
  if (!t.sim->Script(R"({"path":"/v1/connect","when":"failover","readdress":"10.99.0.2/32"})") ||
      !t.sim->Script(held) || !t.sim->SetGate(kEdge1, "gateway", true)) {
    ADD_FAILURE() << "the simulator refused the script";
    return out;
  }
  desktop::LiveView v;
  const bool ended = Eventually([&] {
    v = t.Poll();
    return !v.Running && v.Ended == "readdressed";
  }, 40s, 100ms);
  EXPECT_TRUE(ended) << v.State;
  (void)t.sim->SetGate(kEdge1, "gateway", false);
  auto t0 = std::chrono::steady_clock::now();
  auto started = desktop::startPlay(*t.app, kGame, "auto", {});
  out.endToStart = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) return out;
  out.started = true;
  // The old session's end is over by now: the adapter that stays is ours.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(200ms);
    const bool adapter = std::filesystem::exists("/sys/class/net/Velmo");
    v = t.Poll();
    if (!adapter) out.adapterLost = true;
    if (!adapter && v.Running && v.State == "boost") out.boostWithoutTunnel = true;
  }
  EXPECT_TRUE(desktop::stopPlay(*t.app));
  return out;
}


// The restart after "readdressed" keeps its adapter whether the old
// session's disconnect is quick or slow.
TEST_F(LiveE2E, ARestartAfterReaddressedKeepsItsAdapter) {
  SignInOnce(*this);
  ASSERT_TRUE(desktop::startPlay(*app, kGame, "auto", {}));
  for (std::int64_t held : {0, 1500}) {
    SCOPED_TRACE(held);
    Restarted r = RestartAfterReaddressed(*this, held);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.adapterLost);
    EXPECT_FALSE(r.boostWithoutTunnel);
    ASSERT_TRUE(desktop::startPlay(*app, kGame, "auto", {}));
  }
  ASSERT_TRUE(desktop::stopPlay(*app));
}

// 20 restarts with the old disconnect held 0 to 4,000 ms; prints what was
// lost. Run with --gtest_also_run_disabled_tests.
TEST_F(LiveE2E, DISABLED_BenchRestartsAfterReaddressed) {
  SignInOnce(*this);
  ASSERT_TRUE(desktop::startPlay(*app, kGame, "auto", {}));
  int lost = 0, boost = 0, failed = 0;
  double longest = 0;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t held = i * 4000 / 19;
    Restarted r = RestartAfterReaddressed(*this, held);
    lost += r.adapterLost;
    boost += r.boostWithoutTunnel;
    failed += !r.started;
    longest = std::max(longest, r.endToStart);
    std::printf("restart %d, disconnect held %lld ms: started %d, adapter lost %d, boost without a tunnel %d, "
                "%.2f s from the end to the start\n",
                i + 1, static_cast<long long>(held), r.started, r.adapterLost, r.boostWithoutTunnel, r.endToStart);
    if (!r.started || !desktop::startPlay(*app, kGame, "auto", {})) break;
  }
  std::printf("20 restarts: %d failed, %d lost their adapter, %d shown boosting without a tunnel; longest %.2f s\n",
              failed, lost, boost, longest);
  (void)desktop::stopPlay(*app);
}

// The close's time with a task that ignores the end for 15 s and the
// disconnect held 8 s: the window's close (5 s) and the page's Stop (10 s).
// Prints its figures. Run with --gtest_also_run_disabled_tests.
TEST_F(LiveE2E, DISABLED_BenchTheClose) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  app->Shutdown();
  app.reset();
  for (const bool window : {true, false}) {
    desktop::Options o = desktop::testutil::SystemOptions(dir.Path(), api, "app");
    auto live = std::make_shared<desktop::LiveEnv>();
    live->detectHome = [](const IPAddr&) { return desktop::HomeLink{}; };
    live->raisePriority = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    live->tasks.push_back([release](desktop::LiveRecord&, const ContextPtr&) {
      for (int i = 0; i < 150 && !release->load(); ++i) std::this_thread::sleep_for(100ms);
    });
    o.env.live = live;
    auto a = desktop::App::New(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    app = std::move(*a);
    ASSERT_TRUE(app->RequestCode("e2e@velmo.test"));
    ASSERT_TRUE(app->Login("e2e@velmo.test", "123456"));
    ASSERT_TRUE(desktop::startPlay(*app, kGame, "auto", {}));
    ASSERT_TRUE(sim->Script(R"({"path":"/v1/disconnect","delay_ms":8000})"));
    const auto since = sim->LastSeq();
    auto t0 = std::chrono::steady_clock::now();
    if (window) app->Shutdown();
    else EXPECT_TRUE(desktop::stopPlay(*app));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto reqs = sim->Requests(since);
    std::size_t disconnects = 0;
    if (reqs)
      for (const auto& r : *reqs) disconnects += r.path == "/v1/disconnect";
    std::printf("%s with a task holding 15 s and the disconnect held 8 s: %.2f s, %zu disconnect(s) sent\n",
                window ? "the window's close (5 s)" : "the page's Stop (10 s)", took, disconnects);
    release->store(true);
    app->Shutdown();
    app.reset();
    release->store(false);
  }
}

// The process's CPU time so far (user and system), from /proc/self/stat.
Duration CPUTime() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  std::string rest = line.substr(close + 2), w;
  for (char c : rest + " ") {
    if (c == ' ') {
      fields.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  // After the name: state is field 3, utime 14 and stime 15 (counted from 1).
  if (fields.size() < 13) return {};
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(ticks / ::sysconf(_SC_CLK_TCK)));
}

// The benchmark (bench.sh): a minute of a session with packet copies on;
// the medians of the three pings against their programmed delays and the
// process's CPU while the session runs. Writes its figures, asserts none.
TEST_F(LiveE2E, BenchmarkPingAccuracyAndCPU) {
  const char* out = std::getenv("LIVE_BENCH_OUT");
  if (!out) GTEST_SKIP() << "the benchmark runs through bench.sh";
  ASSERT_TRUE(app->RequestCode("bench@velmo.test"));
  ASSERT_TRUE(app->Login("bench@velmo.test", "123456"));
  auto v = desktop::startPlay(*app, kGame, "auto", {});
  ASSERT_TRUE(v) << v.error().Text();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    Poll();
  }
  samples.clear();
  const auto wall0 = std::chrono::steady_clock::now();
  const Duration cpu0 = CPUTime();
  constexpr int kSeconds = 60;
  for (int i = 0; i < kSeconds; ++i) {
    std::this_thread::sleep_for(1s);
    desktop::LiveView lv = Poll();
    ASSERT_TRUE(lv.Running);
  }
  const double cpu = std::chrono::duration<double>(CPUTime() - cpu0).count();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  desktop::LiveView last = Poll();
  // The same paths pinged back to back by a bare pinger, outside the
  // monitor: what the path and the responders add by themselves.
  const AddrPort target = *AddrPort::Parse("198.19.1.10:27015");
  const IPAddr src = *IPAddr::Parse("198.18.0.2");
  auto bare = [&](Result<std::unique_ptr<desktop::LivePinger>> p) {
    std::vector<double> got;
    if (!p || !*p) return got;
    for (std::uint64_t i = 1; i <= 30; ++i)
      if (auto ms = (*p)->ping(i)) got.push_back(*ms);
    return got;
  };
  Clock& clock = SystemClock();
  std::vector<double> bareO = bare(desktop::newLivePinger(target, IPAddr(), clock));
  std::vector<double> bareD = bare(desktop::newLivePinger(target, src, clock));
  std::vector<double> bareH = bare(desktop::newPinger(*IPAddr::Parse(kHome), src, clock));
  auto sum = desktop::stopPlay(*app);
  ASSERT_TRUE(sum);

  auto line = [](const char* what, double programmed, const std::vector<double>& vals, const std::vector<double>& ref) {
    double m = Median(vals), r = Median(ref);
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  "%-7s programmed %5.1f ms  median %7.3f ms  error %+7.3f ms  (%zu answers)  bare pinger %7.3f ms  "
                  "monitor vs bare %+7.3f ms\n",
                  what, programmed, m, m - programmed, vals.size(), r, m - r);
    return std::string(buf);
  };
  std::ofstream f(out);
  f << "live session benchmark: " << kSeconds << " s of a session through velmo-sim, packet copies "
    << (last.Antiloss && last.Antiloss->On ? "on" : "off") << "\n";
  f << "goal: tunnel and direct medians within 0.3 ms of the programmed delay\n";
  f << "error: the monitor's median minus the programmed delay (the simulated path's own round trip included); "
       "bare pinger: 30 echoes back to back on the same path outside the monitor\n";
  f << line("tunnel", kTunnelDelay, Column(&desktop::LiveSample::o), bareO);
  f << line("direct", kDirectDelay, Column(&desktop::LiveSample::d), bareD);
  f << line("home", kHomeDelay, Column(&desktop::LiveSample::h), bareH);
  char buf[200];
  std::snprintf(buf, sizeof buf, "cpu: %.2f %% of one core (%.2f s of CPU over %.1f s; goal under 2 %%)\n",
                cpu / wall * 100, cpu, wall);
  f << buf;
  f << "copies sent " << (last.Antiloss ? last.Antiloss->Sent : 0) << ", samples " << sum->Samples << "\n";
}

}  // namespace
}  // namespace velmo::e2e

int main(int argc, char** argv) {
  if (!std::getenv("VELMO_SIM_API") && velmo::testing::CanUseNetns()) {
    const char* scenario = std::getenv("LIVE_E2E_SCENARIO") ? std::getenv("LIVE_E2E_SCENARIO") : VELMO_E2E_SCENARIO;
    return velmo::e2e::RunInsideSim(VELMO_SIM_PATH, scenario, argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
