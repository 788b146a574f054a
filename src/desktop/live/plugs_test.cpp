// The session's later parts as the running live session reaches them: the
// transit lock on the tracker's tick, live learning and whole-game following
// on the adaptive loop's tick, newer rules on every third tick, and the
// match report's Wi-Fi and line parts. A real App with the fake service, a
// fake connection session and a FakeClock.
#include "desktop/live/plugs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/live/match.h"
#include "desktop/live/livetest.h"
#include "desktop/core/testutil.h"
#include "desktop/live/watchers/wifi_fake.h"
#include "fakeservice/account.h"
#include "fakeservice/catalogue.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using apitypes::AppTarget;
using fakeservice::Answer;
using fakeservice::FakeService;
using testutil::FakeSystem;
using testutil::FixedPinger;
using testutil::OneAdapter;
using testutil::catalogue::kGames;
using testutil::catalogue::kRules;
using testutil::catalogue::kWholeRules;
using testutil::TempDir;
using testutil::TestOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The same game a version later, with a third region.
constexpr const char* kRulesGrown =
    R"({"id":"cs2","name":"Counter-Strike 2","version":2,"processes":{"windows":["cs2.exe"]},"regions":[)"
    R"({"id":"eu","name":"Европа — Франкфурт, Германия","cidrs":["203.0.113.0/25"]},)"
    R"({"id":"ru","name":"Россия — Москва","cidrs":["203.0.113.128/25"]},)"
    R"({"id":"se","name":"Европа — Стокгольм, Швеция","cidrs":["192.0.2.128/25"]}]})";
constexpr const char* kDiscord =
    R"({"id":"discord","name":"Discord","kind":"app","version":1,"regions":[)"
    R"({"id":"eu","name":"Европа","cidrs":["66.22.192.0/18"]}]})";
constexpr const char* kEdges =
    R"([{"id":"e1","country":"LV","city":"Рига","endpoint":"198.51.100.1:51820","probe":"198.51.100.1:7"}])";
// Frankfurt is reached faster through the Moscow route (25 ms against 40).
constexpr const char* kForecast =
    R"({"game":"cs2","regions":[)"
    R"({"region":"eu","name":"Европа","edge":"e1","edge_city":"Рига","exit":"x1","exit_city":"Франкфурт",)"
    R"("via":{"rtt_ms":40,"jitter_ms":2,"loss_pct":0},"hops":["e1","x1"],)"
    R"("transit":{"region":"ru","name":"Россия — Москва","backbone_ms":5,"ms":25}},)"
    R"({"region":"ru","name":"Москва","edge":"e1","edge_city":"Рига","exit":"x2","exit_city":"Москва",)"
    R"("via":{"rtt_ms":30,"jitter_ms":1,"loss_pct":0}}]})";

// The prefixes the fake service routes for each region.
std::vector<Prefix> cidrsOf(const std::string& region) {
  if (region == "eu") return {*Prefix::Parse("203.0.113.0/25")};
  if (region == "ru") return {*Prefix::Parse("203.0.113.128/25")};
  if (region == "se") return {*Prefix::Parse("192.0.2.128/25")};
  return {};
}

// What the fake connection session was asked and what it answers.
struct Conn {
  std::mutex mu;
  std::vector<AppTarget> apps;  // the targets routed now
  bool split = false;
  std::vector<std::vector<AppTarget>> refreshed;  // the new lists of each refresh
  std::vector<std::vector<IPAddr>> holds;         // each SetHold
  std::vector<std::vector<IPAddr>> follows;
  std::vector<std::vector<std::string>> picks;
  std::map<IPAddr, std::uint64_t> packets;  // the game's counts per server
  IPAddr flowTo = *IPAddr::Parse("203.0.113.10");  // while flowing: the server that gets the packets
  std::atomic<bool> flowing{false};
  std::map<AddrPort, split::UDPCount> udp;  // the game's flows, grown by each read
  std::uint64_t udpStep = 0;
  std::set<AddrPort> answering;  // flows whose received count grows too

  apitypes::ConnectResponse replyLocked() const {
    apitypes::ConnectResponse r;
    r.SessionID = "s1";
    r.Route.Edge = "e1";
    r.Route.Exit = "x1";
    r.Tunnel.Peer.Endpoint = *AddrPort::Parse("198.51.100.1:51820");
    for (const auto& t : apps) {
      r.Apps.push_back(
          apitypes::AppRoute{.Game = t.Game, .Region = t.Region, .Exit = "x1", .AllowedIPs = cidrsOf(t.Region)});
      for (const auto& p : cidrsOf(t.Region)) r.AllowedIPs.push_back(p);
    }
    return r;
  }
};

class FakeConn final : public ConnSession {
 public:
  explicit FakeConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  apitypes::RouteInfo Route() const override { return Response().Route; }
  apitypes::ConnectResponse Response() const override {
    std::lock_guard lk(c_->mu);
    return c_->replyLocked();
  }
  Result<transport::Stats> Stats() const override { return transport::Stats{}; }
  Result<void> Close(const Context&) override { return Ok(); }
  bool Split() const override { return c_->split; }
  Result<void> Follow(const std::vector<IPAddr>& a) override {
    std::lock_guard lk(c_->mu);
    c_->follows.push_back(a);
    return Ok();
  }
  std::vector<AppTarget> Apps() const override {
    std::lock_guard lk(c_->mu);
    return c_->apps;
  }
  session::RefreshResult RefreshApps(const Context&, const std::vector<AppTarget>&,
                                     const std::optional<std::vector<AppTarget>>& apps) override {
    std::lock_guard lk(c_->mu);
    auto before = c_->replyLocked();
    if (apps) {
      c_->apps = *apps;
      c_->refreshed.push_back(*apps);
    }
    return session::RefreshResult{before, c_->replyLocked()};
  }
  bool Pick(const std::vector<std::string>& programs) override {
    std::lock_guard lk(c_->mu);
    c_->picks.push_back(programs);
    return true;
  }
  std::map<IPAddr, std::uint64_t> Packets() const override {
    std::lock_guard lk(c_->mu);
    if (c_->flowing) c_->packets[c_->flowTo] += 100;  // 50 packets/s over the tracker's 2 s
    return c_->packets;
  }
  std::map<AddrPort, split::UDPCount> PickedUDPOf(const std::function<bool(std::uint32_t)>& filter) const override {
    if (!filter(42)) return {};
    std::lock_guard lk(c_->mu);
    for (auto& [dst, n] : c_->udp) {
      n.Sent += c_->udpStep;
      if (c_->answering.count(dst)) n.Got += c_->udpStep;
    }
    return c_->udp;
  }
  Result<bool> SetHold(const std::vector<IPAddr>& a) override {
    std::lock_guard lk(c_->mu);
    c_->holds.push_back(a);
    return true;
  }
  bool Tunneled(const IPAddr& a) const override {
    std::lock_guard lk(c_->mu);
    for (const auto& p : c_->replyLocked().AllowedIPs)
      if (p.Contains(a)) return true;
    return false;
  }

 private:
  std::shared_ptr<Conn> c_;
};

struct LiveWatch : ::testing::Test {
  TempDir dir;
  std::unique_ptr<FakeService> svc = std::move(*FakeService::Start());
  fakeservice::AccountService acc{*svc};
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  FakeClock clock;
  std::shared_ptr<Conn> conn = std::make_shared<Conn>();
  std::shared_ptr<FakeWLAN> wlan = std::make_shared<FakeWLAN>();
  std::atomic<bool> gameRuns{false};
  std::atomic<int> traces{0};
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<App> app;

  void SetUp() override {
    auto o = testutil::LiveOptions(dir.Path(), svc->URL(), sys, clock);
    auto env = std::make_shared<LiveEnv>();
    env->connect = [c = conn](const Context&, session::Options so) -> Result<std::unique_ptr<ConnSession>> {
      {
        std::lock_guard lk(c->mu);
        c->apps = so.Request.Apps;
        c->split = so.Split.has_value();
      }
      return std::unique_ptr<ConnSession>(std::make_unique<FakeConn>(c));
    };
    env->livePinger = [](AddrPort, IPAddr) -> Result<std::unique_ptr<LivePinger>> {
      return std::unique_ptr<LivePinger>(std::make_unique<FixedPinger>());
    };
    env->homePinger = [](IPAddr, IPAddr) -> Result<std::unique_ptr<LivePinger>> {
      return std::unique_ptr<LivePinger>(std::make_unique<FixedPinger>());
    };
    env->physicalSource = [](const AddrPort&) { return *IPAddr::Parse("192.0.2.10"); };
    env->raisePriority = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    wlan->current = Connection{.ssid = "home", .signal = 80, .rxKbps = 300000};
    WatchSystem ws{
        .adapters = [this] { return std::unique_ptr<NetAdapters>(std::make_unique<OneAdapter>(kIfWiFi, received)); },
        .wlan = [w = wlan] { return std::shared_ptr<WLAN>(w); },
        .setPriority = [](App&) -> Result<void> { return Ok(); },
        .clearPriority = [](App&, const Context&) -> Result<void> { return Ok(); },
        // The game talks to one server outside the rules' networks.
        .watch = [this](const ContextPtr&, const std::string& name, Duration) -> Result<std::vector<learn::Found>> {
          ++traces;
          if (!gameRuns || name != "cs2.exe") return Fail(learn::errNoRunningProcess());
          learn::Found f;
          f.Addr = *AddrPort::Parse("185.60.112.10:27015");
          f.Proto = "udp";
          f.Packets = 100;
          return std::vector<learn::Found>{f};
        },
        .running = [this](const std::string& name) { return gameRuns && (name == "cs2.exe" || name == "Whole.exe"); },
        .pids = [this](const std::vector<std::string>&) {
          return gameRuns ? std::set<std::uint32_t>{42} : std::set<std::uint32_t>{};
        },
        .talkers = [](const ContextPtr&, Duration, const std::vector<std::string>&)
            -> Result<std::pair<std::vector<learn::Talker>, Error>> {
          return std::pair{std::vector<learn::Talker>{}, Error()};
        }};
    plugWatchers(*env, ws);
    plugLine(*env, ws);
    plugAdaptive(*env);
    o.env.live = env;
    app = std::move(*App::New(o));
    fakeservice::ServeGames(*svc, kGames);
    fakeservice::ServeRules(*svc, "cs2", kRules);
    fakeservice::ServeRules(*svc, "whole", kWholeRules);
    fakeservice::ServeRules(*svc, "discord", kDiscord);
    svc->Script("GET", "/v1/edges", Answer{.body = kEdges});
    svc->Script("GET", "/v1/network", Answer{.body = R"({"nodes":[],"links":[]})"});
    svc->Script("POST", "/v1/estimate", Answer{.body = kForecast});
    svc->Script("POST", "/v1/matches", Answer{.body = "{}"});
    svc->Script("POST", "/v1/learn",
                Answer{.body = R"({"game":"cs2","added":[{"prefix":"185.60.112.0/24","city":"Стокгольм"}]})"});
  }
  void TearDown() override {
    if (app) app->Shutdown();
  }
  void SignIn() { testutil::SignIn(*app, acc); }
  std::shared_ptr<LiveRecord> Running() {
    std::lock_guard lk(app->mu);
    return std::dynamic_pointer_cast<LiveRecord>(app->live);
  }
  // The session's event titles so far.
  std::vector<std::string> Titles() {
    auto s = Running();
    std::vector<std::string> out;
    if (!s) return out;
    std::lock_guard lk(s->mu);
    for (const auto& e : s->events) out.push_back(e.text);
    return out;
  }
  bool HasTitle(const std::string& t) {
    auto v = Titles();
    return std::find(v.begin(), v.end(), t) != v.end();
  }
  // Moves the clock a second at a time until done says so; false when it
  // never did.
  template <typename F>
  bool Until(F done, int seconds = 600) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (done()) return true;
      if (i % 20 == 0) clock.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  int Learns() {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.path == "/v1/learn";
    return n;
  }
  std::vector<std::vector<IPAddr>> Holds() {
    std::lock_guard lk(conn->mu);
    return conn->holds;
  }
};

const IPAddr kServer = *IPAddr::Parse("185.60.112.10");

// The adaptive loop's tick traces the game: the server it reaches beside the
// tunnel is held, its network reported once, and released once the game has
// not used it for more than 90 s.
TEST_F(LiveWatch, TheListenTickHoldsReportsOnceAndReleases) {
  SignIn();
  gameRuns = true;
  auto v = startLive(*app, StartOptions{.game = "cs2", .region = "auto"});
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE(Until([&] {
    auto h = Holds();
    return !h.empty() && h.back() == std::vector<IPAddr>{kServer};
  })) << "the tick held nothing";
  ASSERT_TRUE(Until([&] { return HasTitle("Нашли сервер игры, который шёл мимо Velmo: Стокгольм"); }));
  // Two more ticks see the server again; its /24 is not reported again.
  const int tracesBefore = traces;
  ASSERT_TRUE(Until([&] { return traces >= tracesBefore + 2; }));
  EXPECT_EQ(Learns(), 1);
  {
    auto body = svc->Requests();
    auto it = std::find_if(body.begin(), body.end(), [](const auto& r) { return r.path == "/v1/learn"; });
    ASSERT_NE(it, body.end());
    EXPECT_THAT(it->body, HasSubstr(R"("live":true)"));
    EXPECT_THAT(it->body, HasSubstr("185.60.112.10:27015"));
  }
  // The game ends: the server stays held for 90 s, then goes.
  gameRuns = false;
  const MonoTime ended = clock.Now();
  ASSERT_TRUE(Until([&] {
    auto h = Holds();
    return !h.empty() && h.back().empty();
  })) << "the held server was never released";
  EXPECT_GT(clock.Now() - ended, 90s);
  EXPECT_LE(clock.Now() - ended, 90s + 3 * kAdaptPeriod);
  ASSERT_TRUE(stopLive(*app));
}

// A region kept by blocking the others opens the forecast's short path once
// a match runs there, and closes it after 20 s without the game's traffic.
TEST_F(LiveWatch, TheTransitLockOpensForTheMatchAndClosesAfterIt) {
  SignIn();
  auto v = startLive(*app, StartOptions{.game = "cs2", .region = "eu"});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(v->Locked);
  {
    auto s = Running();
    std::lock_guard lk(s->mu);
    ASSERT_TRUE(s->routes.lock);
    EXPECT_EQ(s->routes.lock->via, "ru");
    EXPECT_EQ(s->routes.lock->ms, 25);
    EXPECT_EQ(s->routes.lock->own, 40);
  }
  conn->flowing = true;
  ASSERT_TRUE(Until([&] { return HasTitle("Матч найден: открыли путь короче через Москва"); }));
  {
    std::lock_guard lk(conn->mu);
    ASSERT_FALSE(conn->refreshed.empty());
    EXPECT_THAT(conn->refreshed.back(), ElementsAre(AppTarget{"cs2", "eu", ""}, AppTarget{"cs2", "ru", ""}));
  }
  {
    auto s = Running();
    std::lock_guard lk(s->mu);
    EXPECT_TRUE(s->routes.lock->open);
    EXPECT_EQ(s->servers.size(), 2u);
  }
  // The game moves its packets to the opened route: the short path is told.
  {
    std::lock_guard lk(conn->mu);
    conn->flowTo = *IPAddr::Parse("203.0.113.140");
  }
  ASSERT_TRUE(Until([&] { return HasTitle("Игра пошла коротким путём: через Москва"); }));
  std::size_t movedAt = 0;  // where the ping began measuring the short path's region
  {
    auto s = Running();
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->targetAddr, *AddrPort::Parse("203.0.113.140:0"));
    movedAt = s->activeFrom;
  }
  conn->flowing = false;
  const MonoTime quiet = clock.Now();
  ASSERT_TRUE(Until([&] { return HasTitle("Матч закончился: снова только Франкфурт"); }));
  EXPECT_GT(clock.Now() - quiet, 20s);
  {
    std::lock_guard lk(conn->mu);
    EXPECT_THAT(conn->refreshed.back(), ElementsAre(AppTarget{"cs2", "eu", ""}));
  }
  auto s = Running();
  std::lock_guard lk(s->mu);
  EXPECT_FALSE(s->routes.lock->open);
  EXPECT_EQ(s->routes.active, "eu");
  EXPECT_EQ(s->targetAddr, *AddrPort::Parse("203.0.113.10:0"));
  // The match report measures the region from where the ping came back to it.
  EXPECT_GT(s->activeFrom, movedAt);
}

// The automatic choice has no lock; nor has a chosen region of a game routed whole.
TEST_F(LiveWatch, OnlyABlockingStartHasALock) {
  SignIn();
  auto v = startLive(*app, StartOptions{.game = "cs2", .region = "auto"});
  ASSERT_TRUE(v) << v.error().Text();
  auto s = Running();
  std::lock_guard lk(s->mu);
  EXPECT_FALSE(s->routes.lock);
}

// A game routed whole: the tick follows its main server through the tunnel
// and, when that server answers nothing for two ticks, sends the game straight.
TEST_F(LiveWatch, AWholeGameFollowsItsServerAndGoesStraightWhenItIsDeaf) {
  SignIn();
  gameRuns = true;
  {
    std::lock_guard lk(conn->mu);
    conn->udp = {{*AddrPort::Parse("203.0.113.50:27015"), {}}};
    conn->udpStep = 500;
  }
  auto v = startLive(*app, StartOptions{.game = "whole", .region = "auto"});
  ASSERT_TRUE(v) << v.error().Text();
  const auto server = *IPAddr::Parse("203.0.113.50");
  ASSERT_TRUE(Until([&] {
    std::lock_guard lk(conn->mu);
    return std::find(conn->follows.begin(), conn->follows.end(), std::vector<IPAddr>{server}) != conn->follows.end();
  })) << "the live ping never followed the game's server";
  ASSERT_TRUE(Until([&] { return HasTitle("Сервер игры не отвечает через Velmo"); }));
  {
    std::lock_guard lk(conn->mu);
    ASSERT_EQ(conn->picks.size(), 1u);
    EXPECT_THAT(conn->picks[0], ::testing::Not(Contains("Whole.exe")));
    EXPECT_TRUE(conn->follows.back().empty());
  }
  auto s = Running();
  {
    std::lock_guard lk(s->mu);
    EXPECT_TRUE(s->learning);
    EXPECT_THAT(s->programs, ::testing::Not(Contains("Whole.exe")));
  }
  // Once straight, later ticks never send it straight again.
  Until([] { return false; }, 60);
  std::lock_guard lk(conn->mu);
  EXPECT_EQ(conn->picks.size(), 1u);
}

// A game routed whole that answers: the ping follows its main server, the
// voice app it talks through is taken along and its network reported; the
// game stays in the tunnel.
TEST_F(LiveWatch, AWholeGameTakesItsVoiceAppAlong) {
  SignIn();
  gameRuns = true;
  const auto main = *AddrPort::Parse("203.0.113.50:27015");
  const auto voice = *AddrPort::Parse("66.22.200.1:50001");
  {
    std::lock_guard lk(conn->mu);
    conn->udp = {{main, {}}, {voice, {}}};
    conn->answering = {main, voice};
    conn->udpStep = 500;
  }
  auto v = startLive(*app, StartOptions{.game = "whole", .region = "auto"});
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE(Until([&] { return HasTitle("Discord идёт вместе с игрой"); }));
  ASSERT_TRUE(Until([&] { return Learns() > 0; }));
  auto s = Running();
  {
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->targetAddr, AddrPort(main.Addr(), 0));
    EXPECT_EQ(s->names["discord"], "Discord");
    EXPECT_THAT(s->programs, Contains("Whole.exe"));
  }
  std::lock_guard lk(conn->mu);
  ASSERT_FALSE(conn->refreshed.empty());
  EXPECT_THAT(conn->refreshed.back(), Contains(AppTarget{"discord", "eu", ""}));
  EXPECT_TRUE(conn->picks.empty()) << "an answering game went straight";
}

// Newer rules of the game during the session: the new region is routed and
// announced, and the session's servers grow.
TEST_F(LiveWatch, NewerRulesRouteTheNewRegion) {
  SignIn();
  auto v = startLive(*app, StartOptions{.game = "cs2", .region = "auto"});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Servers, 2);
  fakeservice::ServeRules(*svc, "cs2", kRulesGrown);
  ASSERT_TRUE(Until([&] { return HasTitle("Новый сервер игры: Стокгольм"); }));
  {
    std::lock_guard lk(conn->mu);
    ASSERT_FALSE(conn->refreshed.empty());
    EXPECT_THAT(conn->refreshed.front(), Contains(AppTarget{"cs2", "se", ""}));
  }
  auto s = Running();
  {
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->view.Servers, 3);
    EXPECT_EQ(s->rulesLocked().Version, 2);
  }
  // The rules request names the version the session had.
  bool asked = false;
  for (const auto& r : svc->Requests()) asked |= r.path == "/v1/games/cs2/rules" && r.query == "version=1";
  EXPECT_TRUE(asked);
}

// The match report carries the Wi-Fi link and the other traffic on the line.
TEST_F(LiveWatch, TheMatchReportHasTheWiFiAndTheLine) {
  SignIn();
  auto v = startLive(*app, StartOptions{.game = "cs2", .region = "auto"});
  ASSERT_TRUE(v) << v.error().Text();
  auto s = Running();
  ASSERT_TRUE(Until([&] {
    std::lock_guard lk(s->mu);
    return s->history.all().size() >= 65;
  }));
  ASSERT_TRUE(stopLive(*app));
  std::lock_guard lk(s->mu);
  ASSERT_TRUE(s->match);
  ASSERT_TRUE(s->match->Home);
  EXPECT_EQ(s->match->Home->Link, "wifi");
  ASSERT_TRUE(s->match->Home->WiFi);
  ASSERT_TRUE(s->match->Background);
  EXPECT_GE(s->match->Background->DownMbps, 1);
  EXPECT_GT(s->match->Background->Seconds, 0);
}

}  // namespace
}  // namespace velmo::desktop
