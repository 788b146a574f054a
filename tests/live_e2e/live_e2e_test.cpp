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
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/app.h"
#include "desktop/live.h"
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

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "live-e2e-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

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
    desktop::Options o;
    o.APIURL = api;
    o.Version = "1.13.1";
    o.Paths = desktop::PathsIn(dir.Path());
    o.Mode = "app";
    o.env.client.fallback_dns = {};
    o.env.crashCapture = [](const std::string&) { return Ok(); };
    o.env.watchSessionEnd = false;
    o.env.scan = [] { return library::ScanResult{}; };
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

TEST_F(LiveE2E, AGameSessionPingsEveryPathFailsOverStopsAndReports) {
  ASSERT_TRUE(app->RequestCode("e2e@velmo.test"));
  auto acc = app->Login("e2e@velmo.test", "123456");
  ASSERT_TRUE(acc) << acc.error().Text();
  std::uint64_t mark = sim->LastSeq();

  auto v = desktop::Start(*app, kGame, "auto", {});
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
  EXPECT_GE(Median(o), kTunnelDelay);
  EXPECT_LT(Median(o), kDirectDelay);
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
  desktop::LiveView lv = Poll();
  EXPECT_EQ(lv.Edge, kEdge2);
  EXPECT_EQ(lv.Failovers, 1);
  EXPECT_EQ(lv.State, "boost");

  // A match report needs a minute of samples.
  while (samples.size() < 70) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(Poll().Running);
  }
  auto sum = desktop::Stop(*app);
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

}  // namespace
}  // namespace velmo::e2e

int main(int argc, char** argv) {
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
  return RUN_ALL_TESTS();
}
