// The main screen driving the real live session: the App as the program
// builds it (liveMainParts, plugMainScreen) over a fake connection session.
#include "desktop/main/live_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "desktop/live/plugs.h"
#include "desktop/main/add.h"
#include "desktop/main/items.h"
#include "desktop/live/match.h"
#include "desktop/main/ops.h"
#include "desktop/live/watchers/wifi_fake.h"
#include "desktop/live/watchers/wifi_session.h"
#include "desktop/live/livetest.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"
#include "fakeservice/account.h"
#include "fakeservice/catalogue.h"
#include "testing/wait.h"

#include <nlohmann/json.hpp>

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using fakeservice::FakeService;
using testutil::FakeSystem;
using testutil::FixedPinger;
using testutil::OneAdapter;
using testutil::TempDir;
using testutil::TestOptions;

constexpr const char* kGames =
    R"([{"id":"discord","name":"Discord","kind":"app","processes":{"windows":["Discord.exe"]}}])";

// What the fake connection session was asked and how it behaves.
struct Conn {
  std::mutex mu;
  std::condition_variable cv;
  bool holdClose = false;  // a close waits until this turns false
  std::vector<session::Options> asked;
  std::vector<std::vector<std::string>> picked;
  std::vector<apitypes::AppTarget> apps;
  int closes = 0;
  bool hold = false;  // a connect waits until cancelled
  bool priority = false;  // the reply allows the packets' priority
  // What the tunnel answers when asked to mark its own packets, and each ask.
  Result<void> markAnswer = Fail(Errc::Unsupported, "not here");
  std::vector<bool> marks;
  std::vector<IPAddr> held;  // what the session's hold source gave
  int refreshes = 0, packetReads = 0;
  bool closed = false;
  int afterClose = 0;  // calls that reached the session after its close
  std::vector<apitypes::AppRoute> moreRoutes;  // after the programs' route
  std::map<IPAddr, std::uint64_t> sent;        // into the tunnel so far
  std::map<IPAddr, std::uint64_t> perRead;     // added at every reading
  std::vector<std::vector<apitypes::AppTarget>> keeps;  // of every refresh
};

class FakeConn final : public ConnSession {
 public:
  explicit FakeConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  apitypes::RouteInfo Route() const override { return Response().Route; }
  apitypes::ConnectResponse Response() const override {
    apitypes::ConnectResponse r;
    r.Route.Edge = "e1";
    r.Route.Exit = "x1";
    r.Tunnel.Peer.Endpoint = *AddrPort::Parse("198.51.100.1:51820");
    {
      std::lock_guard lk(c_->mu);
      r.Tunnel.Priority = c_->priority;
    }
    r.Apps = {apitypes::AppRoute{.Game = "programs", .Region = "split", .Exit = "x1"}};
    r.AllowedIPs = {*Prefix::Parse("185.60.112.0/24")};
    std::lock_guard lk(c_->mu);
    r.Apps.insert(r.Apps.end(), c_->moreRoutes.begin(), c_->moreRoutes.end());
    return r;
  }
  Result<transport::Stats> Stats() const override { return transport::Stats{}; }
  Result<void> Close(const Context&) override {
    std::unique_lock lk(c_->mu);
    c_->cv.wait_for(lk, 60s, [&] { return !c_->holdClose; });
    ++c_->closes;
    c_->closed = true;
    return Ok();
  }
  bool Split() const override { return true; }
  Result<void> Follow(const std::vector<IPAddr>&) override { return Ok(); }
  std::vector<apitypes::AppTarget> Apps() const override {
    std::lock_guard lk(c_->mu);
    return c_->apps;
  }
  std::map<IPAddr, std::uint64_t> Packets() const override {
    std::lock_guard lk(c_->mu);
    ++c_->packetReads;
    c_->afterClose += c_->closed;
    for (const auto& [to, n] : c_->perRead) c_->sent[to] += n;
    return c_->sent;
  }
  session::RefreshResult RefreshApps(const Context&, const std::vector<apitypes::AppTarget>& keep,
                                     const std::optional<std::vector<apitypes::AppTarget>>&) override {
    auto r = Response();
    std::lock_guard lk(c_->mu);
    ++c_->refreshes;
    c_->keeps.push_back(keep);
    c_->afterClose += c_->closed;
    return session::RefreshResult{r, r};
  }
  bool Pick(const std::vector<std::string>& programs) override {
    std::lock_guard lk(c_->mu);
    c_->picked.push_back(programs);
    return true;
  }
  Result<void> SetGamePriority(bool on) override {
    std::lock_guard lk(c_->mu);
    c_->marks.push_back(on);
    return c_->markAnswer;
  }

 private:
  std::shared_ptr<Conn> c_;
};

struct LiveMain : ::testing::Test {
  TempDir dir;
  std::unique_ptr<FakeService> svc = std::move(*FakeService::Start());
  fakeservice::AccountService acc{*svc};
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  FakeClock clock;
  std::shared_ptr<Conn> conn = std::make_shared<Conn>();
  std::shared_ptr<FakeWLAN> wlan = std::make_shared<FakeWLAN>();
  std::atomic<int> prioritySets{0}, priorityClears{0};
  std::atomic<std::uint32_t> linkType{kIfWiFi};
  std::atomic<bool> gameRuns{false};
  std::shared_ptr<std::atomic<std::uint64_t>> received = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<testutil::FixedProcs> procs;
  std::unique_ptr<App> app;

  void SetUp() override {
    fakeservice::ServeGames(*svc, kGames);
    auto o = TestOptions(dir.Path(), svc->URL(), sys);
    o.env.clock = &clock;
    procs = std::static_pointer_cast<testutil::FixedProcs>(o.env.procs);
    InstallMainHooks(o.env.hooks, liveMainParts());
    auto env = std::make_shared<LiveEnv>();
    env->connect = [c = conn](const Context& ctx, session::Options so) -> Result<std::unique_ptr<ConnSession>> {
      {
        std::lock_guard lk(c->mu);
        c->asked.push_back(so);
        c->apps = so.Request.Apps;
      }
      if (so.Hold) {
        auto held = so.Hold();
        std::lock_guard lk(c->mu);
        c->held = std::move(held);
      }
      for (;;) {
        {
          std::lock_guard lk(c->mu);
          if (!c->hold) break;
        }
        if (ctx.WaitFor(1ms)) return Fail(Errc::Cancelled, "connect: cancelled");
      }
      return std::unique_ptr<ConnSession>(std::make_unique<FakeConn>(c));
    };
    env->livePinger = [](AddrPort, IPAddr) -> Result<std::unique_ptr<LivePinger>> {
      return std::unique_ptr<LivePinger>(std::make_unique<FixedPinger>(10));
    };
    env->homePinger = [](IPAddr, IPAddr) -> Result<std::unique_ptr<LivePinger>> { return std::unique_ptr<LivePinger>(); };
    env->physicalSource = [](const AddrPort&) { return *IPAddr::Parse("192.0.2.10"); };
    env->raisePriority = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    plugMainScreen(*env);
    wlan->current = Connection{.ssid = "home", .signal = 80, .rxKbps = 300000};
    WatchSystem ws{.adapters = [this] { return std::unique_ptr<NetAdapters>(std::make_unique<OneAdapter>(linkType, received)); },
                                   .wlan = [w = wlan] { return std::shared_ptr<WLAN>(w); },
                                   .setPriority =
                                       [this](App&) -> Result<void> {
                                         ++prioritySets;
                                         return Ok();
                                       },
                                   .clearPriority =
                                       [this](App&, const Context&) -> Result<void> {
                                         ++priorityClears;
                                         return Ok();
                                       },
                                   .watch = [](const ContextPtr&, const std::string& name,
                                               Duration) -> Result<std::vector<learn::Found>> {
                                     if (name != "game.exe") return Fail(Errc::NotFound, "not traced");
                                     learn::Found f;
                                     f.Addr = *AddrPort::Parse("185.60.112.10:27015");
                                     f.Proto = "udp";
                                     f.Packets = 100;
                                     return std::vector<learn::Found>{f};
                                   },
                                   .running = [this](const std::string& name) { return gameRuns && name == "game.exe"; },
                                   .talkers = [](const ContextPtr&, Duration, const std::vector<std::string>&)
                                       -> Result<std::pair<std::vector<learn::Talker>, Error>> {
                                     return std::pair{std::vector<learn::Talker>{}, Error()};
                                   }};
    plugWatchers(*env, ws);
    plugLine(*env, ws);
    plugAdaptive(*env);
    o.env.live = env;
    app = std::move(*App::New(o));
  }
  void TearDown() override {
    if (app) app->Shutdown();
  }
  void SignIn() {
    ASSERT_TRUE(app->RequestCode("a@b.c"));
    auto v = app->Login("a@b.c", acc.CodeFor("a@b.c"));
    ASSERT_TRUE(v && *v);
    std::lock_guard lk(app->mu);
    app->st.Set.Main = {MainEntry{.ID = "web-chrome", .On = true}};
  }
  std::shared_ptr<LiveRecord> Running() {
    std::lock_guard lk(app->mu);
    return std::dynamic_pointer_cast<LiveRecord>(app->live);
  }
  int Closes() {
    std::lock_guard lk(conn->mu);
    return conn->closes;
  }
  // The connects asked for so far; a held connect waits until let go.
  std::size_t Connects() {
    std::lock_guard lk(conn->mu);
    return conn->asked.size();
  }
  void Hold(bool on) {
    std::lock_guard lk(conn->mu);
    conn->hold = on;
  }
  bool WaitConnects(std::size_t n) {
    for (int i = 0; i < 30000 && Connects() < n; ++i) std::this_thread::sleep_for(1ms);
    return Connects() >= n;
  }
  void HoldClose(bool on) {
    {
      std::lock_guard lk(conn->mu);
      conn->holdClose = on;
    }
    conn->cv.notify_all();
  }
  std::string Log() { return device::ReadFile(dir.Path() + "/logs/velmo.log").value_or(""); }
};

TEST_F(LiveMain, PowerStartsAndStopsTheRealLiveSession) {
  SignIn();
  auto on = MainPower(*app, true);
  ASSERT_TRUE(on) << on.error().Text();
  auto s = Running();
  ASSERT_TRUE(s) << "the main screen's start published no live session";
  EXPECT_EQ(s->Game(), "programs");
  {
    std::lock_guard lk(conn->mu);
    ASSERT_EQ(conn->asked.size(), 1u);
    EXPECT_TRUE(conn->asked[0].Request.Split);
    ASSERT_TRUE(conn->asked[0].Split);
    EXPECT_FALSE(conn->asked[0].Split->Programs.empty());
  }
  {
    std::lock_guard lk(app->mainMu);
    EXPECT_EQ(mainOf(*app).sess, std::static_pointer_cast<LiveSession>(s));
  }
  // The session's parts reach the connection session.
  const MainParts parts = liveMainParts();
  EXPECT_TRUE(parts.split(*s));
  EXPECT_FALSE(parts.apps(*s).empty());
  parts.setPrograms(*s, {"firefox.exe"});
  {
    std::lock_guard lk(conn->mu);
    ASSERT_EQ(conn->picked.size(), 1u);
    EXPECT_EQ(conn->picked[0], std::vector<std::string>{"firefox.exe"});
  }
  parts.addNames(*s, {{"proc-x.exe", "X"}});
  {
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->names.at("proc-x.exe"), "X");
  }
  auto facts = parts.facts(*s);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->game, "programs");
  // The last-session card sees the session's own home view.
  {
    std::lock_guard lk(s->mu);
    s->homeState.now = true;
  }
  facts = parts.facts(*s);
  ASSERT_TRUE(facts && facts->home);
  EXPECT_TRUE(facts->home->spiky);

  auto off = MainPower(*app, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(Running());
  EXPECT_EQ(Closes(), 1);
  EXPECT_FALSE(mainOn(*app));
}

// The Play screen's stop turns the main screen off through the live
// session's hook; its start takes the main screen's session over.
TEST_F(LiveMain, PlayScreenStopAndStartReachTheMainScreen) {
  SignIn();
  ASSERT_TRUE(MainPower(*app, true));
  ASSERT_TRUE(Running());
  auto sum = stopPlay(*app);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_FALSE(mainOn(*app));
  EXPECT_FALSE(Running());
  EXPECT_EQ(Closes(), 1);
}

// While a start holds the live slot, the watcher starts nothing of its own.
TEST_F(LiveMain, TheWatcherWaitsForAStartInProgress) {
  SignIn();
  ASSERT_TRUE(MainPower(*app, true));
  {
    std::lock_guard lk(app->mainMu);
    MainState& m = mainOf(*app);
    if (m.hasCancel) m.cancel();  // the test drives the checks itself
  }
  ASSERT_TRUE(stopLive(*app));  // lost: the watcher would bring it back
  {
    std::lock_guard lk(conn->mu);
    conn->hold = true;
  }
  std::thread other([this] { (void)startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}}); });
  for (int i = 0; i < 5000; ++i) {
    std::lock_guard lk(conn->mu);
    if (conn->asked.size() == 2) break;
    std::this_thread::sleep_for(1ms);
  }
  // The check must return at once rather than queue behind that start.
  std::atomic<bool> checked{false};
  std::thread check([&] {
    std::lock_guard op(app->mainOp);
    mainCheckInOp(*app);
    checked = true;
  });
  (void)velmo::testing::WaitFor([&] { return checked.load(); }, 60s, 1ms);
  EXPECT_TRUE(checked.load());
  {
    std::lock_guard lk(app->mainMu);
    EXPECT_FALSE(mainOf(*app).lastTry.has_value());
  }
  {
    std::lock_guard lk(conn->mu);
    EXPECT_EQ(conn->asked.size(), 2u);
    conn->hold = false;
  }
  check.join();
  other.join();
}

// The home link, the Wi-Fi game mode and the packets' priority follow the
// session: found at the start, shown in the live view, undone at the stop.
TEST_F(LiveMain, TheSessionsHomeAndWiFiPartsRunAndEndWithIt) {
  SignIn();
  {
    std::lock_guard lk(conn->mu);
    conn->priority = true;
  }
  auto v = startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}});
  ASSERT_TRUE(v) << v.error().Text();
  auto s = Running();
  ASSERT_TRUE(s);
  {
    std::lock_guard lk(s->mu);
    EXPECT_EQ(s->home.link, "wifi");
    EXPECT_EQ(s->home.adapter, 7u);
    EXPECT_EQ(s->homeState.home.gw, *IPAddr::Parse("192.168.1.1"));
  }
  EXPECT_TRUE(wlan->settings->scanOff);
  EXPECT_TRUE(wlan->settings->streaming);
  // The priority task runs on its own; the view shows it once it is done.
  nlohmann::json home;
  for (int i = 0; i < 5000; ++i) {
    home = nlohmann::json::parse(Live(*app).Home.text);
    if (home.value("priority", false)) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(home.value("link", ""), "wifi");
  EXPECT_TRUE(home.value("router", false));
  EXPECT_TRUE(home.value("game_mode", false));
  EXPECT_TRUE(home.value("priority", false));
  EXPECT_FALSE(home.value("wifi", "").empty());
  EXPECT_EQ(prioritySets.load(), 1);
  {
    std::lock_guard lk(app->mu);
    EXPECT_TRUE(app->st.Priority);
  }

  ASSERT_TRUE(stopLive(*app));
  EXPECT_EQ(wlan->settings->open, 0) << "the game mode outlived the session";
  EXPECT_FALSE(wlan->settings->scanOff);
  EXPECT_EQ(priorityClears.load(), 1);
  std::lock_guard lk(app->mu);
  EXPECT_FALSE(app->st.Priority);
}

// The game's process names and the programs routed whole compare without
// regard to case, in any script.
TEST_F(LiveMain, AGameGoesWholeWhateverTheCaseOfItsNames) {
  fakeservice::ServeGames(*svc, R"([{"id":"igra","name":"Игра","processes":{"windows":["Игра.exe"]}}])");
  fakeservice::ServeRules(*svc, "igra",
                          R"({"id":"igra","name":"Игра","version":1,"processes":{"windows":["Игра.exe"]},)"
                          R"("regions":[{"id":"eu","name":"Европа","cidrs":["203.0.113.0/25"]}]})");
  SignIn();
  auto v = startLive(*app, StartOptions{.game = "igra", .region = "eu", .programs = {"игра.EXE"}});
  ASSERT_TRUE(v) << v.error().Text();
  auto s = Running();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->whole());
  {
    std::lock_guard lk(s->mu);
    s->programs = {"игры.exe"};
  }
  EXPECT_FALSE(s->whole());
}

// The summary's home part names the worst Wi-Fi reading of the match, not the
// latest one.
TEST_F(LiveMain, TheSummaryNamesTheWorstWiFiReading) {
  SignIn();
  auto v = startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}});
  ASSERT_TRUE(v) << v.error().Text();
  auto s = Running();
  ASSERT_TRUE(s && s->wifi);
  wlan->current->signal = 30;
  s->wifi->refresh();
  wlan->current->signal = 80;
  s->wifi->refresh();
  {
    std::lock_guard lk(s->mu);
    for (std::uint64_t i = 0; i < kMatchMinSamples; ++i)
      s->history.record(LiveSample{.t = static_cast<std::int64_t>(i) * 1000, .o = 20.0, .d = 30.0, .h = 2.0}, i, {});
  }
  auto sum = stopLive(*app);
  ASSERT_TRUE(sum) << sum.error().Text();
  auto home = nlohmann::json::parse(sum->Home.text);
  EXPECT_NE(home.value("wifi", "").find("сигнал 30%"), std::string::npos) << home.dump();
}

// The priority task asks the session's tunnel to mark its own packets; only
// a tunnel that cannot (where the system's policy does it) leaves it to the
// policy, and a mark that fails is no priority and no policy either.
TEST_F(LiveMain, ThePriorityTaskMarksTheTunnelsPacketsWhereItCan) {
  SignIn();
  struct Case {
    const char* what;
    Result<void> answer;
    int policies;
    bool priority;
    int removals;  // of the system's policy at the stop
  };
  const Case cases[] = {
      // The tunnel's mark ends with its sockets: no policy to remove.
      {"the tunnel marks", Ok(), 0, true, 0},
      {"the policy marks", Fail(Errc::Unsupported, "not here"), 1, true, 1},
      {"the mark fails", Fail(Errc::Permission, "no right"), 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(conn->mu);
      conn->priority = true;
      conn->markAnswer = c.answer;
      conn->marks.clear();
    }
    const int setsBefore = prioritySets.load(), clearsBefore = priorityClears.load();
    auto v = startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}});
    ASSERT_TRUE(v) << v.error().Text();
    auto s = Running();
    ASSERT_TRUE(s);
    // The task runs on its own: the view shows the priority once it is
    // set, and the stop waits for the task.
    bool shown = false;
    for (int i = 0; i < (c.priority ? 5000 : 200) && !shown; ++i) {
      shown = nlohmann::json::parse(Live(*app).Home.text).value("priority", false);
      if (!shown) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(stopLive(*app));
    EXPECT_EQ(shown, c.priority);
    EXPECT_EQ(prioritySets.load() - setsBefore, c.policies);
    EXPECT_EQ(priorityClears.load() - clearsBefore, c.removals);
    {
      std::lock_guard lk(app->mu);
      EXPECT_FALSE(app->st.Priority);  // nothing left for the next start
    }
    std::lock_guard lk(conn->mu);
    EXPECT_EQ(conn->marks, std::vector<bool>{true});
  }
}

// A wired link gets no game mode and sets no priority; its stop still clears
// a priority that an earlier run left marked.
TEST_F(LiveMain, AWiredLinkLeavesWiFiAloneButClearsALeftPriority) {
  SignIn();
  linkType = kIfEthernet;
  {
    std::lock_guard lk(conn->mu);
    conn->priority = true;
  }
  {
    std::lock_guard lk(app->mu);
    app->st.Priority = true;
  }
  auto v = startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(wlan->settings->open, 0);
  EXPECT_EQ(nlohmann::json::parse(Live(*app).Home.text).value("link", ""), "ethernet");
  ASSERT_TRUE(stopLive(*app));
  EXPECT_EQ(prioritySets.load(), 0);
  EXPECT_EQ(priorityClears.load(), 1);
  std::lock_guard lk(app->mu);
  EXPECT_FALSE(app->st.Priority);
}

// A game already in a match when the session starts keeps its server out of
// the tunnel, and the page is told why.
TEST_F(LiveMain, AMatchGoingOnAtTheStartIsHeldOutOfTheTunnel) {
  SignIn();
  {
    std::lock_guard lk(app->mu);
    app->st.Set.GameProcs["programs"] = "game.exe";
  }
  for (bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "the game runs" : "the game does not run");
    gameRuns = runs;
    auto v = startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}});
    ASSERT_TRUE(v) << v.error().Text();
    {
      std::lock_guard lk(conn->mu);
      EXPECT_EQ(conn->held, runs ? std::vector<IPAddr>{*IPAddr::Parse("185.60.112.10")} : std::vector<IPAddr>{});
      conn->held.clear();
    }
    bool told = false;
    for (const auto& e : Live(*app).Events) told = told || e.text == "Матч уже идёт — его не трогаем";
    EXPECT_EQ(told, runs);
    ASSERT_TRUE(stopLive(*app));
  }
}

// Adaptive routing's tracker and loop run beside the monitor and end with the
// stop, which waits for the monitor alone: a call of theirs already under way
// may still reach the closed connection session (which refuses it), and none
// comes after.
TEST_F(LiveMain, AdaptiveTasksRunWithTheSessionAndEndWithTheStop) {
  SignIn();
  auto v = startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}});
  ASSERT_TRUE(v) << v.error().Text();
  auto reads = [&] {
    std::lock_guard lk(conn->mu);
    return std::pair{conn->packetReads, conn->refreshes};
  };
  // Every route of the reply goes unseen, so the minute's refresh asks again.
  for (int i = 0; i < 20'000 && (reads().first == 0 || reads().second == 0); ++i) {
    clock.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(reads().first, 0) << "the tracker never read the packet counts";
  EXPECT_GT(reads().second, 0) << "the adaptive loop never refreshed";
  ASSERT_TRUE(stopLive(*app));
  auto late = [&] {
    for (int i = 0; i < 50; ++i) {
      clock.Advance(20s);
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lk(conn->mu);
    return conn->afterClose;
  };
  const int inFlight = late();
  EXPECT_LE(inFlight, 2) << "more than the two tasks' calls under way at the stop";
  EXPECT_EQ(late(), inFlight) << "a task kept calling the session after the stop";
}

// The line watch reads the home adapter beside the tunnel and shows the other
// traffic in the live view.
TEST_F(LiveMain, TheLineWatchShowsTheOtherTrafficOnTheLine) {
  SignIn();
  auto v = startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}});
  ASSERT_TRUE(v) << v.error().Text();
  nlohmann::json line = nlohmann::json::object();  // no reading yet
  for (int i = 0; i < 20'000; ++i) {
    auto text = Live(*app).Line.text;
    if (!text.empty()) line = nlohmann::json::parse(text);
    if (line.value("down_mbps", 0.0) > 0) break;
    clock.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(line.value("down_mbps", 0.0), 0.0);
  ASSERT_TRUE(stopLive(*app));
}

// The programs' route of a main-screen session carries no prefixes, so the
// tracker never counts the browser's packets to it. While the browser runs
// and sends 500 packets a second into the tunnel, and the chat app's route
// stays idle, the minute's refresh asks again for the chat app only and
// names the programs' route as in use, so that the service keeps its path;
// with the browser gone, the programs' route is free to move too.
TEST_F(LiveMain, TheMinutesRefreshKeepsTheRouteOfTheProgramsInUse) {
  SignIn();
  {
    std::lock_guard lk(app->mu);
    app->st.Set.Main.push_back(MainEntry{.ID = "discord", .On = true});
  }
  {
    std::lock_guard lk(conn->mu);
    conn->moreRoutes = {apitypes::AppRoute{.Game = "discord", .Exit = "x1", .AllowedIPs = {*Prefix::Parse("198.19.5.0/24")}}};
  }
  for (bool runs : {true, false}) {
    SCOPED_TRACE(runs ? "the browser runs" : "the browser is closed");
    procs->Set(runs ? std::vector<std::string>{"chrome.exe"} : std::vector<std::string>{});
    {
      std::lock_guard lk(conn->mu);
      conn->perRead = {{*IPAddr::Parse("203.0.113.80"), runs ? 1000u : 0u}};
      conn->keeps.clear();
    }
    auto on = MainPower(*app, true);
    ASSERT_TRUE(on) << on.error().Text();
    auto keeps = [&] {
      std::lock_guard lk(conn->mu);
      return conn->keeps;
    };
    // Two minutes of the session: past the 90 s after which an unused route
    // counts as stale.
    for (int i = 0; i < 20'000 && keeps().size() < 2; ++i) {
      clock.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    const auto got = keeps();
    ASSERT_GE(got.size(), 1u) << "the idle chat app's route was never asked again";
    for (const auto& keep : got) {
      EXPECT_EQ(std::any_of(keep.begin(), keep.end(),
                            [](const apitypes::AppTarget& t) { return t.Game == "programs" && t.Region == "split"; }),
                runs);
      EXPECT_TRUE(std::none_of(keep.begin(), keep.end(), [](const apitypes::AppTarget& t) { return t.Game == "discord"; }));
    }
    ASSERT_TRUE(MainPower(*app, false));
  }
}

// A start that holds the live slot keeps the power switch off: turning on
// answers "busy" at once rather than waiting behind that start. Closing the
// window while a Play-screen start that took the main screen over connects
// returns within the close's own bound, leaving neither session behind.
TEST_F(LiveMain, AStartInProgressKeepsThePowerOffAndAClosePassesIt) {
  using Power = Result<MainView>;
  SignIn();
  fakeservice::ServeGames(*svc, Cat("[", R"({"id":"cs2","name":"Counter-Strike 2","processes":{"windows":["cs2.exe"]}},)",
                                    kGames + 1));
  fakeservice::ServeRules(*svc, "cs2", testutil::catalogue::kRules);

  Hold(true);
  auto other = std::async(std::launch::async, [&] { return startLive(*app, StartOptions{.game = "programs", .programs = {"a.exe"}}); });
  ASSERT_TRUE(WaitConnects(1));
  auto power = std::async(std::launch::async, [&] { return MainPower(*app, true); });
  const bool answered = power.wait_for(30s) == std::future_status::ready;
  Hold(false);
  ASSERT_TRUE(answered) << "the power switch waited for the other start";
  Power on = power.get();
  ASSERT_FALSE(on);
  const UIError* ui = FindUI(on.error());
  ASSERT_TRUE(ui) << on.error().Text();
  EXPECT_EQ(ui->Code, "busy");
  EXPECT_EQ(ui->Msg, "Сейчас идёт ускорение на экране «Играть». Остановите его — и включите Velmo здесь");
  EXPECT_FALSE(mainOn(*app));
  ASSERT_TRUE(other.get());
  ASSERT_TRUE(stopPlay(*app));

  // The main screen runs; a Play-screen start takes it over and connects.
  ASSERT_TRUE(MainPower(*app, true));
  Hold(true);
  const std::size_t before = Connects();
  auto play = std::async(std::launch::async, [&] { return startPlay(*app, "cs2", "eu", {}); });
  ASSERT_TRUE(WaitConnects(before + 1));
  auto closed = std::async(std::launch::async, [&] { app->Shutdown(); });
  const bool done = closed.wait_for(30s) == std::future_status::ready;
  Hold(false);
  ASSERT_TRUE(done) << "the close waited for the connecting start";
  EXPECT_FALSE(play.get());
  EXPECT_FALSE(Running());
  EXPECT_FALSE(mainOn(*app));
}

// A main-screen start whose connect hangs holds nothing else up: a Play
// start pressed meanwhile cancels it and connects at once, the main screen
// staying on behind it; a power-off cancels it and returns at once, leaving
// no session. Prints how long the Play start's own connect took to begin.
TEST_F(LiveMain, AHangingMainStartGivesWayToThePlayStartAndThePowerOff) {
  SignIn();
  fakeservice::ServeGames(*svc, Cat("[", R"({"id":"cs2","name":"Counter-Strike 2","processes":{"windows":["cs2.exe"]}},)",
                                    kGames + 1));
  fakeservice::ServeRules(*svc, "cs2", testutil::catalogue::kRules);
  auto untilConnect = [&](std::size_t n) {
    const auto pressed = std::chrono::steady_clock::now();
    auto started = std::async(std::launch::async, [&] { return startPlay(*app, "cs2", "eu", {}); });
    const bool connected = WaitConnects(n);
    return std::tuple{connected, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed),
                      std::move(started)};
  };
  // The same start with the main screen off, for the figure.
  {
    Hold(true);
    auto [connected, took, started] = untilConnect(1);
    Hold(false);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(started.get());
    ASSERT_TRUE(stopPlay(*app));
    std::printf("figure: Play press to its connect, the main screen off: %.1f ms\n", took.count());
  }
  for (bool play : {true, false}) {
    SCOPED_TRACE(play ? "a Play start" : "a power-off");
    const std::size_t before = Connects();
    Hold(true);
    auto power = std::async(std::launch::async, [&] { return MainPower(*app, true); });
    ASSERT_TRUE(WaitConnects(before + 1));
    if (play) {
      auto [connected, took, started] = untilConnect(before + 2);
      Hold(false);
      ASSERT_TRUE(connected) << "the Play start waited for the main screen's start";
      std::printf("figure: Play press to its own connect while a main-screen start hangs: %.1f ms\n", took.count());
      auto v = started.get();
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(v->Game, "cs2");
      ASSERT_TRUE(power.get());
      EXPECT_TRUE(mainOn(*app));  // given way to the Play session, still on
      ASSERT_TRUE(stopPlay(*app));
    } else {
      auto off = std::async(std::launch::async, [&] { return MainPower(*app, false); });
      const bool answered = off.wait_for(30s) == std::future_status::ready;
      Hold(false);
      ASSERT_TRUE(answered) << "the power-off waited for the start";
      ASSERT_TRUE(off.get());
      ASSERT_TRUE(power.get());
    }
    EXPECT_FALSE(Running());
    EXPECT_FALSE(mainOn(*app));
    EXPECT_EQ(Connects(), before + (play ? 2u : 1u));
  }
}

// The power-on during a Play stop's teardown (its disconnect held) waits for
// it rather than failing on the adapter still there, and a Play press given
// meanwhile takes over at once: the waiting start gives way to it.
TEST_F(LiveMain, APowerOnBehindAStopsTeardownGivesWayToAPlayPress) {
  SignIn();
  fakeservice::ServeGames(*svc, Cat("[", R"({"id":"cs2","name":"Counter-Strike 2","processes":{"windows":["cs2.exe"]}},)",
                                    kGames + 1));
  fakeservice::ServeRules(*svc, "cs2", testutil::catalogue::kRules);
  ASSERT_TRUE(startPlay(*app, "cs2", "eu", {}));
  HoldClose(true);
  auto stop = std::async(std::launch::async, [&] { return stopPlay(*app); });
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return !Running(); }, 60s, 1ms));
  auto power = std::async(std::launch::async, [&] { return MainPower(*app, true); });
  ASSERT_TRUE(velmo::testing::WaitFor(
      [&] { return Log().find("waits for the last session's end") != std::string::npos || Connects() > 1; }, 60s, 1ms));
  EXPECT_EQ(Connects(), 1u) << "the power-on connected while the stopped session's adapter was still there";
  auto play = std::async(std::launch::async, [&] { return startPlay(*app, "cs2", "eu", {}); });
  const bool answered = power.wait_for(30s) == std::future_status::ready;
  HoldClose(false);
  ASSERT_TRUE(answered) << "the power-on kept the main screen's lock behind the teardown";
  ASSERT_TRUE(power.get());
  ASSERT_TRUE(stop.get());
  auto v = play.get();
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Game, "cs2");
  EXPECT_EQ(Connects(), 2u);
  EXPECT_TRUE(mainOn(*app));
  ASSERT_TRUE(stopPlay(*app));
}

// Under a slow stop (its disconnect held) the main screen's answers agree
// with what runs: an edit whose restart a Play press cancelled and then gave
// up on does not answer ok, and a power-on during a power-off does not
// answer "on" for a screen that ends off.
TEST_F(LiveMain, UnderASlowStopTheAnswersAgreeWithWhatRuns) {
  SignIn();
  fakeservice::ServeGames(*svc, Cat("[", R"({"id":"cs2","name":"Counter-Strike 2","processes":{"windows":["cs2.exe"]}},)",
                                    kGames + 1));
  fakeservice::ServeRules(*svc, "cs2", testutil::catalogue::kRules);
  {
    SCOPED_TRACE("an edit's restart");
    {
      // A program whose route decides the session's exit city.
      std::lock_guard lk(app->mu);
      app->st.Set.Main = {MainEntry{.ID = "proc-foo.exe", .On = true, .Name = "Foo", .Exe = "foo.exe"}};
    }
    ASSERT_TRUE(MainPower(*app, true));
    const std::size_t before = Connects();
    HoldClose(true);
    auto edit = std::async(std::launch::async, [&] { return MainRoute(*app, "proc-foo.exe", "msk"); });
    ASSERT_TRUE(velmo::testing::WaitFor([&] { return !Running(); }, 60s, 1ms));
    auto play = std::async(std::launch::async, [&] { return startPlay(*app, "cs2", "eu", {}); });
    ASSERT_EQ(play.wait_for(30s), std::future_status::ready);
    HoldClose(false);
    (void)play.get();
    auto r = edit.get();
    EXPECT_EQ(static_cast<bool>(r), Running() != nullptr) << "the edit's answer disagrees with what runs";
    if (!r) {
      EXPECT_EQ(Connects(), before) << "the edit's restart connected after all";
    }
    ASSERT_TRUE(stopPlay(*app));
  }
  {
    SCOPED_TRACE("a power-on during a power-off");
    ASSERT_TRUE(MainPower(*app, true));
    ASSERT_TRUE(Running());
    HoldClose(true);
    auto off = std::async(std::launch::async, [&] { return MainPower(*app, false); });
    ASSERT_TRUE(velmo::testing::WaitFor([&] { return !Running(); }, 60s, 1ms));
    auto on = MainPower(*app, true);
    HoldClose(false);
    ASSERT_TRUE(off.get());
    EXPECT_EQ(on && on->On, mainOn(*app)) << "the power-on's answer disagrees with the screen";
    if (mainOn(*app)) (void)MainPower(*app, false);
  }
}

// The window's close during a main-screen power-off whose disconnect is held
// returns within the close's own budget; the stop goes on by itself and the
// App's end waits for it.
TEST_F(LiveMain, TheCloseDuringAMainScreenStopKeepsToItsBudget) {
  SignIn();
  ASSERT_TRUE(MainPower(*app, true));
  HoldClose(true);
  auto off = std::async(std::launch::async, [&] { return MainPower(*app, false); });
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return !Running(); }, 60s, 1ms));
  auto closed = std::async(std::launch::async, [&] { app->Shutdown(); });
  const bool done = closed.wait_for(30s) == std::future_status::ready;
  HoldClose(false);
  EXPECT_TRUE(done) << "the close waited for the main screen's stop";
  ASSERT_TRUE(off.get());
  closed.wait();
  app.reset();
  EXPECT_EQ(Closes(), 1);
}

}  // namespace
}  // namespace velmo::desktop
