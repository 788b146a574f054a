// The main screen's controller, watcher, view and edits on a real App with a
// fake live session, the fake service and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include "apitypes/error.h"
#include "desktop/core/osname.h"
#include "desktop/main/add.h"
#include "desktop/main/items.h"
#include "desktop/main/last.h"
#include "desktop/main/ops.h"
#include "desktop/core/operations.h"
#include "desktop/core/testutil.h"
#include "fakeservice/account.h"
#include "fakeservice/catalogue.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using apitypes::AppTarget;
using fakeservice::FakeService;
using testutil::FakeSystem;
using testutil::TempDir;
using testutil::TestOptions;

constexpr const char* kGames =
    R"([{"id":"discord","name":"Discord","kind":"app","processes":{"windows":["Discord.exe"]},"icon":"3"},)"
    R"({"id":"telegram","name":"Telegram","kind":"app","processes":{"windows":["Telegram.exe"]}},)"
    R"({"id":"cs2","name":"Counter-Strike 2","kind":"game","processes":{"windows":["cs2.exe"]}}])";

class FakeSession final : public LiveSession {
 public:
  explicit FakeSession(MainStart o) : opts(std::move(o)) {}
  std::string Game() const override { return opts.game; }
  RawJSON StartViewJSON() const override {
    return RawJSON{R"({"game":"programs","edge":"e1","edge_city":"Рига","apps":[{"game":"programs","exit_city":"Франкфурт"}]})"};
  }
  Stopped Stop(Duration) override {
    stopped = true;
    ++stops;
    return Stopped{RawJSON{R"({"med_o":20})"}, match};
  }
  MainStart opts;
  std::optional<apitypes::MatchReport> match;
  std::atomic<bool> stopped{false};
  std::atomic<int> stops{0};
  std::mutex mu;
  std::vector<AppTarget> targets;
  std::vector<std::string> programs;
};

// The live-session side as the main screen sees it.
struct FakeLive {
  std::mutex mu;
  std::vector<MainStart> starts;
  std::deque<Error> failures;  // the next starts fail with these
  std::vector<std::shared_ptr<FakeSession>> sessions;
  // Called inside a start before it publishes its session.
  std::function<void(const ContextPtr&)> during;
  // Called inside a start after it published its session, before it returns.
  std::function<void()> published;
  std::vector<std::vector<std::string>> picked;
  std::vector<std::pair<std::vector<AppTarget>, std::vector<AppTarget>>> refreshed;
  std::optional<Error> refreshFails;
  std::vector<std::string> endedWith;
  std::optional<apitypes::MatchReport> match;  // what the sessions report at their stop
  std::function<void()> beforeEnd;             // called first by endLive
  int stops = 0;
  std::vector<learn::Candidate> nets;
  std::map<std::string, std::string> envs;
  std::set<std::string> dirs;

  MainParts Parts() {
    MainParts p;
    p.start = [this](App& a, const ContextPtr& ctx, const MainStart& o) -> Result<std::shared_ptr<LiveSession>> {
      std::function<void(const ContextPtr&)> hold;
      {
        std::lock_guard lk(mu);
        starts.push_back(o);
        if (!failures.empty()) {
          Error e = failures.front();
          failures.pop_front();
          return Fail(e);
        }
        hold = during;
      }
      if (hold) hold(ctx);
      auto s = std::make_shared<FakeSession>(o);
      {
        std::lock_guard lk(mu);
        s->match = match;
      }
      for (const auto& t : o.extra) s->targets.push_back(t);
      if (!o.programs.empty()) s->targets.insert(s->targets.begin(), AppTarget{.Game = "programs", .Region = "split"});
      else s->targets.insert(s->targets.begin(), AppTarget{.Game = o.game, .Region = "eu"});
      {
        std::lock_guard lk(mu);
        sessions.push_back(s);
      }
      {
        std::lock_guard lk(a.mu);
        if (!a.live) a.live = s;  // a session already in the slot keeps it
      }
      std::function<void()> after;
      {
        std::lock_guard lk(mu);
        after = published;
      }
      if (after) after();
      return std::shared_ptr<LiveSession>(s);
    };
    p.stopLive = [this](App& a) {
      std::shared_ptr<LiveSession> s;
      {
        std::lock_guard lk(a.mu);
        s = std::move(a.live);
        a.live.reset();
      }
      if (!s) return;
      {
        std::lock_guard lk(mu);
        ++stops;
      }
      (void)s->Stop(10s);
    };
    p.endLive = [this](App& a, std::shared_ptr<LiveSession> s, const std::string& code) {
      std::function<void()> hold;
      {
        std::lock_guard lk(mu);
        hold = beforeEnd;
      }
      if (hold) hold();
      {
        std::lock_guard lk(a.mu);
        if (a.live != s) return;
        a.live.reset();
      }
      mainSessionEnded(a, s, code);
      (void)s->Stop(10s);
      std::lock_guard lk(mu);
      endedWith.push_back(code);
    };
    p.setPrograms = [this](LiveSession&, const std::vector<std::string>& names) {
      std::lock_guard lk(mu);
      picked.push_back(names);
    };
    p.apps = [](LiveSession& s) {
      auto& f = static_cast<FakeSession&>(s);
      std::lock_guard lk(f.mu);
      return f.targets;
    };
    p.refreshApps = [this](LiveSession& s, const Context&, const std::vector<AppTarget>& kept,
                           const std::vector<AppTarget>& full) -> Result<void> {
      std::lock_guard lk(mu);
      refreshed.emplace_back(kept, full);
      if (refreshFails) return Fail(*refreshFails);
      auto& f = static_cast<FakeSession&>(s);
      std::lock_guard g(f.mu);
      f.targets = full;
      return Ok();
    };
    p.split = [](LiveSession& s) { return !static_cast<FakeSession&>(s).opts.programs.empty(); };
    p.candidates = [this] {
      std::lock_guard lk(mu);
      return nets;
    };
    p.env = [this](const std::string& name) {
      std::lock_guard lk(mu);
      auto it = envs.find(name);
      return it == envs.end() ? std::string() : it->second;
    };
    p.isDir = [this](const std::string& path) {
      std::lock_guard lk(mu);
      return dirs.count(path) > 0;
    };
    p.ownExe = [] { return std::string("Velmo-Test.exe"); };
    return p;
  }
  std::size_t Starts() {
    std::lock_guard lk(mu);
    return starts.size();
  }
  MainStart Start(std::size_t i) {
    std::lock_guard lk(mu);
    return starts.at(i);
  }
  std::shared_ptr<FakeSession> Session(std::size_t i) {
    std::lock_guard lk(mu);
    return sessions.at(i);
  }
};

class MainScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeservice::ServeGames(*svc, kGames);
    auto o = TestOptions(dir.Path(), svc->URL(), sys);
    o.env.clock = &clock;
    o.env.procs = procs;
    InstallMainHooks(o.env.hooks, fake.Parts());
    app = std::move(*App::New(o));
  }
  void TearDown() override {
    if (app) app->Shutdown();
    app.reset();
  }
  void SignIn() {
    ASSERT_TRUE(app->RequestCode("a@b.c"));
    auto v = app->Login("a@b.c", acc.CodeFor("a@b.c"));
    ASSERT_TRUE(v && *v);
  }
  void Save(std::vector<MainEntry> entries) {
    std::lock_guard lk(app->mu);
    app->st.Set.Main = std::move(entries);
  }
  std::shared_ptr<LiveSession> Live() {
    std::lock_guard lk(app->mu);
    return app->live;
  }
  void LoseSession() {
    std::lock_guard lk(app->mu);
    app->live.reset();
  }
  MainState Copy() {
    std::lock_guard lk(app->mainMu);
    MainState& m = mainOf(*app);
    MainState c;
    c.on = m.on;
    c.sess = m.sess;
    c.plan = m.plan;
    c.busy = m.busy;
    c.restarts = m.restarts;
    c.ended = m.ended;
    c.failed = m.failed;
    c.hasCancel = m.hasCancel;
    return c;
  }
  // Stops the watcher so that a test drives the checks itself.
  void StopWatcher() {
    std::lock_guard lk(app->mainMu);
    MainState& m = mainOf(*app);
    if (m.hasCancel) m.cancel();
  }
  // One check as the watcher makes it.
  void Check() {
    MainOp op(*app);
    mainCheckInOp(*app);
  }
  std::string Code(const Result<MainView>& r) {
    if (r) return "";
    const UIError* ui = FindUI(r.error());
    return ui ? ui->Code : r.error().Text();
  }

  TempDir dir;
  std::unique_ptr<FakeService> svc = std::move(*FakeService::Start());
  fakeservice::AccountService acc{*svc};
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::shared_ptr<testutil::FixedProcs> procs = std::make_shared<testutil::FixedProcs>();
  FakeClock clock;
  FakeLive fake;
  std::unique_ptr<App> app;
};

// Waits (bounded) until cond holds.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST_F(MainScreen, PowerOnRefusals) {
  Save({MainEntry{.ID = "web-chrome", .On = true}});
  EXPECT_EQ(Code(MainPower(*app, true)), "unauthorized");
  SignIn();
  {
    std::lock_guard lk(app->mu);
    app->live = std::make_shared<FakeSession>(MainStart{.game = "cs2"});
  }
  auto busy = MainPower(*app, true);
  EXPECT_EQ(Code(busy), "busy");
  EXPECT_EQ(FindUI(busy.error())->Msg, "Сейчас идёт ускорение на экране «Играть». Остановите его — и включите Velmo здесь");
  LoseSession();
  Save({MainEntry{.ID = "web-chrome", .On = false}});
  EXPECT_EQ(Code(MainPower(*app, true)), "empty");
  EXPECT_EQ(fake.Starts(), 0u);
  EXPECT_FALSE(mainOn(*app));
}

TEST_F(MainScreen, PowerOnStartsOnceAndPowerOffLeavesNoSession) {
  SignIn();
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  Save({MainEntry{.ID = "web-chrome", .On = true}, MainEntry{.ID = "discord", .On = true, .Route = "ams"}});
  auto v = MainPower(*app, true);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(v->On);
  EXPECT_TRUE(v->Split);
  EXPECT_EQ(v->Edge, "Рига");
  EXPECT_EQ(v->EdgeID, "e1");
  EXPECT_GT(v->Since, 0);
  ASSERT_EQ(fake.Starts(), 1u);
  MainStart o = fake.Start(0);
  EXPECT_EQ(o.game, "programs");
  EXPECT_EQ(o.region, "auto");
  EXPECT_EQ(o.programs, std::vector<std::string>{"chrome.exe"});
  EXPECT_TRUE(o.programsFirst);
  EXPECT_EQ(o.city, "Амстердам");
  ASSERT_EQ(o.extra.size(), 1u);
  EXPECT_EQ(o.extra[0].Game, "discord");
  EXPECT_EQ(o.extra[0].ExitCity, "Амстердам");
  EXPECT_EQ(o.names.at("discord"), "Discord");

  ASSERT_TRUE(MainPower(*app, true));  // already on: nothing new
  EXPECT_EQ(fake.Starts(), 1u);

  auto off = MainPower(*app, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->On);
  EXPECT_FALSE(Live());
  EXPECT_TRUE(fake.Session(0)->stopped);
  EXPECT_FALSE(Copy().hasCancel);
}

TEST_F(MainScreen, FailedStartAtPowerOnLeavesItOff) {
  SignIn();
  Save({MainEntry{.ID = "web-chrome", .On = true}});
  fake.failures.push_back(UIFail("offline", kOfflineMsg));
  EXPECT_EQ(Code(MainPower(*app, true)), "offline");
  EXPECT_FALSE(mainOn(*app));
  clock.Advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake.Starts(), 1u);  // no watcher runs
}

TEST_F(MainScreen, WatcherBacksOffAndCountsRestarts) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  clock.Advance(30s);
  LoseSession();
  Check();  // no wait before the first restart
  ASSERT_EQ(fake.Starts(), 2u);
  EXPECT_EQ(Copy().restarts, 1);
  LoseSession();
  Check();
  EXPECT_EQ(fake.Starts(), 2u);  // 5 s have not passed since the last try
  clock.Advance(4s);
  Check();
  EXPECT_EQ(fake.Starts(), 2u);
  clock.Advance(1s);
  Check();
  ASSERT_EQ(fake.Starts(), 3u);
  EXPECT_EQ(Copy().restarts, 2);

  // Past 120 s since power-on a success starts the count afresh; failures
  // raise it up to a 60 s wait.
  clock.Advance(30s);
  {
    std::lock_guard lk(app->mainMu);
    mainOf(*app).restarts = 12;
    mainOf(*app).lastTry = clock.Now();
  }
  LoseSession();
  clock.Advance(59s);
  Check();
  EXPECT_EQ(fake.Starts(), 3u);
  clock.Advance(1s);
  Check();
  ASSERT_EQ(fake.Starts(), 4u);
  EXPECT_EQ(Copy().restarts, 0);

  // A failure is kept for the view once; the watcher keeps trying.
  LoseSession();
  fake.failures.push_back(Error(Errc::IO, "tun: gone"));
  Check();
  EXPECT_EQ(Copy().restarts, 1);
  auto v = MainStateView(*app);
  EXPECT_EQ(v.ErrorCode, "error");
  EXPECT_EQ(v.Error, "tun: gone");
  EXPECT_TRUE(v.On);
  EXPECT_TRUE(MainStateView(*app).Error.empty());
}

TEST_F(MainScreen, LostAccessTurnsItOff) {
  for (const char* code : {"unauthorized", "account_blocked"}) {
    SignIn();
    Save({MainEntry{.ID = "launcher-steam", .On = true}});
    ASSERT_TRUE(MainPower(*app, true));
    StopWatcher();
    LoseSession();
    fake.failures.push_back(UIFail(code, "x"));
    Check();
    EXPECT_FALSE(mainOn(*app)) << code;
    EXPECT_EQ(MainStateView(*app).Ended, code);
    EXPECT_EQ(MainStateView(*app).Ended, "");
  }
}

TEST_F(MainScreen, NoStartWhileASessionIsTornDown) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  LoseSession();
  app->ending = 1;
  Check();
  // An edit while the teardown runs does not start a second session either.
  ASSERT_TRUE(MainAdd(*app, "web-edge", "", ""));
  EXPECT_EQ(fake.Starts(), 1u);
  app->ending = 0;
  Check();
  EXPECT_EQ(fake.Starts(), 2u);
}

TEST_F(MainScreen, TheWatcherTicksEveryThreeSeconds) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  LoseSession();
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() >= 1; }));
  clock.Advance(3s);
  EXPECT_TRUE(Eventually([&] { return fake.Starts() == 2; }));
  EXPECT_TRUE(Eventually([&] { return Live() != nullptr; }));
}

TEST_F(MainScreen, ServiceEnds) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  auto s = Live();
  fake.Parts().endLive(*app, s, "readdressed");
  EXPECT_TRUE(mainOn(*app));
  Check();
  EXPECT_EQ(fake.Starts(), 2u);
  fake.Parts().endLive(*app, Live(), "account_blocked");
  EXPECT_FALSE(mainOn(*app));
  EXPECT_EQ(MainStateView(*app).Ended, "account_blocked");
  EXPECT_EQ(MainStateView(*app).Ended, "");
}

TEST_F(MainScreen, EditsApplyInPlaceOrRestart) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  // Another program beside the running ones: only the picked programs change.
  ASSERT_TRUE(MainAdd(*app, "launcher-epic", "", ""));
  EXPECT_EQ(fake.Starts(), 1u);
  ASSERT_EQ(fake.picked.size(), 1u);
  EXPECT_EQ(fake.picked[0], (std::vector<std::string>{"steam.exe", "EpicGamesLauncher.exe"}));

  // A chat app: the app targets are refreshed in place.
  ASSERT_TRUE(MainAdd(*app, "discord", "", ""));
  EXPECT_EQ(fake.Starts(), 1u);
  ASSERT_EQ(fake.refreshed.size(), 1u);
  auto [kept, full] = fake.refreshed[0];
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].Game, "programs");
  EXPECT_EQ(full[1].Game, "discord");
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(Copy().plan.extra.size(), 1u);

  // A refused refresh turns into a restart with the new plan.
  fake.refreshFails = Error(Errc::Timeout, "slow");
  ASSERT_TRUE(MainAdd(*app, "telegram", "", ""));
  ASSERT_EQ(fake.Starts(), 2u);
  EXPECT_EQ(fake.Start(1).extra.size(), 2u);
  EXPECT_TRUE(fake.Session(0)->stopped);

  // The first far program changes the exit city: a restart.
  fake.refreshFails.reset();
  ASSERT_TRUE(MainAdd(*app, "web-chrome", "", ""));
  ASSERT_EQ(fake.Starts(), 3u);
  EXPECT_EQ(fake.Start(2).city, "Амстердам");

  // Everything off: the session stops, the main screen stays on; one entry
  // on again starts at once.
  for (const char* id : {"launcher-steam", "launcher-epic", "discord", "telegram", "web-chrome"})
    ASSERT_TRUE(MainToggle(*app, id, false));
  EXPECT_FALSE(Live());
  EXPECT_TRUE(mainOn(*app));
  ASSERT_TRUE(MainToggle(*app, "telegram", true));
  ASSERT_EQ(fake.Starts(), 4u);
  EXPECT_EQ(fake.Start(3).game, "telegram");

  // The first program while only a chat app runs: the game changes, a restart.
  ASSERT_TRUE(MainToggle(*app, "launcher-steam", true));
  ASSERT_EQ(fake.Starts(), 5u);
  EXPECT_EQ(fake.Start(4).game, "programs");
}

// More chat apps than a refresh can carry: edits that leave the plan as it
// was send nothing, however many targets the last refresh left out.
TEST_F(MainScreen, EditsThatChangeNothingRefreshNothing) {
  std::string games = "[";
  std::vector<MainEntry> entries = {MainEntry{.ID = "web-chrome", .On = true}};
  for (int i = 0; i < 18; ++i) {
    const std::string id = Cat("chat", i < 10 ? "0" : "", i);
    games += Cat(i ? "," : "", R"({"id":")", id, R"(","name":")", id, R"(","kind":"app"})");
    entries.push_back(MainEntry{.ID = id, .On = true});
  }
  fakeservice::ServeGames(*svc, games + "]");
  SignIn();
  Save(entries);
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  ASSERT_EQ(fake.Start(0).extra.size(), 16u);
  // A real change: the first chat app off lets the 17th in; the refresh
  // carries what fits beside the programs' own target.
  ASSERT_TRUE(MainToggle(*app, "chat00", false));
  ASSERT_EQ(fake.refreshed.size(), 1u);
  EXPECT_EQ(fake.refreshed[0].second.size(), 16u);
  // The browser is far: its route leaves the exit city as it was. The 18th
  // chat app stays outside the plan, on or off.
  ASSERT_TRUE(MainRoute(*app, "web-chrome", "ams"));
  ASSERT_TRUE(MainRoute(*app, "web-chrome", ""));
  ASSERT_TRUE(MainToggle(*app, "chat17", false));
  ASSERT_TRUE(MainToggle(*app, "chat17", true));
  EXPECT_EQ(fake.refreshed.size(), 1u);
  EXPECT_EQ(fake.Starts(), 1u);
  EXPECT_EQ(Copy().plan.extra.size(), 16u);
}

// A refresh refused for a blocked account starts the session's end as the
// service decided, and the apply still restarts with the new plan.
TEST_F(MainScreen, BlockedRefreshRestartsWithTheNewPlan) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ends{0};
  fake.beforeEnd = [&ends, released] {
    ++ends;
    released.wait();
  };
  fake.refreshFails = apitypes::ToError(apitypes::Error{.Code = "account_blocked", .Message = "blocked"});
  auto r = MainAdd(*app, "discord", "", "");
  release.set_value();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(fake.Starts(), 2u);
  ASSERT_EQ(fake.Start(1).extra.size(), 1u);
  EXPECT_EQ(fake.Start(1).extra[0].Game, "discord");
  EXPECT_TRUE(fake.Session(0)->stopped);
  EXPECT_TRUE(Eventually([&] { return ends.load() == 1; }));
  // The edit stays saved.
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->st.Set.Main.size(), 2u);
}

TEST_F(MainScreen, AStartThatEndsAfterPowerOffClosesItsSession) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  std::promise<void> inStart, release;
  auto released = release.get_future().share();
  fake.during = [&](const ContextPtr&) {
    inStart.set_value();
    released.wait();
  };
  fake.match = apitypes::MatchReport{.Game = "programs"};
  svc->Script("POST", "/v1/matches", fakeservice::Answer{.body = "{}"});
  std::atomic<int> cards{0};
  app->opts.env.hooks.rememberLast = [&](App&, LiveSession&, const RawJSON& summary) {
    if (!summary.empty()) ++cards;
  };
  auto on = std::async(std::launch::async, [&] { return MainPower(*app, true); });
  inStart.get_future().wait();
  mainOff(*app);  // the Play screen's stop, while the start still runs
  release.set_value();
  ASSERT_TRUE(on.get());
  EXPECT_FALSE(Live());
  EXPECT_TRUE(fake.Session(0)->stopped);
  EXPECT_FALSE(mainOn(*app));
  EXPECT_FALSE(Copy().hasCancel);  // and no watcher
  // The late session still reports its match and keeps its card.
  EXPECT_EQ(cards.load(), 1);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : svc->Requests())
      if (r.method == "POST" && r.path == "/v1/matches") return true;
    return false;
  }));
}

TEST_F(MainScreen, ShutdownDuringAStartClosesTheLateSession) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  std::promise<void> inStart;
  fake.during = [&](const ContextPtr& ctx) {
    inStart.set_value();
    ctx->Wait();  // the start notices the shutdown and publishes anyway
  };
  auto on = std::async(std::launch::async, [&] { return MainPower(*app, true); });
  inStart.get_future().wait();
  app->Shutdown();
  (void)on.get();
  EXPECT_FALSE(Live());
  EXPECT_TRUE(fake.Session(0)->stopped);
}

TEST_F(MainScreen, AStartThatLostTheSlotClosesItsSession) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  auto other = std::make_shared<FakeSession>(MainStart{.game = "cs2"});
  fake.during = [&](const ContextPtr&) {
    std::lock_guard lk(app->mu);
    app->live = other;
  };
  ASSERT_TRUE(MainPower(*app, true));
  EXPECT_EQ(Live(), other);
  EXPECT_FALSE(other->stopped);
  EXPECT_TRUE(fake.Session(0)->stopped);
  EXPECT_FALSE(Copy().sess);
}

// The service ends the session just as its start publishes it: the end is
// the main screen's as for a recorded session, and its one teardown the only,
// also when the end tells the main screen only after the start returned.
TEST_F(MainScreen, AnEndAsTheSessionIsPublishedIsTakenOnce) {
  enum When { kPublished, kLate };
  struct Case {
    const char* reason;
    bool on;    // the main screen after it
    When when;  // kLate: the end takes the session out at once and tells the main screen later
  } cases[] = {{"account_blocked", false, kPublished},
               {"readdressed", true, kPublished},
               {"account_blocked", false, kLate}};
  for (const auto& c : cases) {
    TearDown();
    fake.sessions.clear();
    fake.starts.clear();
    SetUp();
    SignIn();
    Save({MainEntry{.ID = "launcher-steam", .On = true}});
    std::string reason = c.reason;
    std::shared_ptr<LiveSession> taken;
    if (c.when == kLate)
      fake.published = [&] {
        std::lock_guard lk(app->mu);
        taken = std::move(app->live);
        app->live.reset();
      };
    else
      fake.published = [&, reason] { fake.Parts().endLive(*app, Live(), reason); };
    auto v = MainPower(*app, true);
    ASSERT_TRUE(v) << c.reason;
    if (c.when == kLate) {
      ASSERT_TRUE(taken);
      mainSessionEnded(*app, taken, reason);
      (void)taken->Stop(10s);
      v = MainStateView(*app);
    }
    EXPECT_EQ(fake.Session(0)->stops.load(), 1) << c.reason << c.when;
    EXPECT_EQ(mainOn(*app), c.on) << c.reason << c.when;
    EXPECT_EQ(v->Ended, c.reason) << c.when;
    EXPECT_FALSE(Copy().sess) << c.reason << c.when;
    fake.published = nullptr;
  }
}

TEST_F(MainScreen, PowerOnDuringATeardownWaitsForIt) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  app->ending = 1;
  ASSERT_TRUE(MainPower(*app, true));
  EXPECT_TRUE(mainOn(*app));
  EXPECT_EQ(fake.Starts(), 0u);
  StopWatcher();
  app->ending = 0;
  Check();
  EXPECT_EQ(fake.Starts(), 1u);
  EXPECT_TRUE(Live());
}

TEST_F(MainScreen, BusyWordWhileTheSessionChanges) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  std::vector<std::string> seen;
  fake.during = [&](const ContextPtr&) { seen.push_back(MainStateView(*app).Busy); };
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  ASSERT_TRUE(MainRoute(*app, "launcher-steam", "msk"));  // another city: a restart
  LoseSession();
  Check();
  EXPECT_EQ(seen, (std::vector<std::string>{"starting", "changing", "starting"}));
  EXPECT_EQ(MainStateView(*app).Busy, "");
}

// The live session publishes a new session before the start returns it: in
// between, the session is the main screen's own and not the Play screen's.
TEST_F(MainScreen, TheViewNeverTakesItsOwnNewSessionForThePlayScreens) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  std::vector<std::string> seen;
  fake.published = [&] { seen.push_back(MainStateView(*app).Busy); };
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  ASSERT_TRUE(MainRoute(*app, "launcher-steam", "msk"));  // another city: a restart
  LoseSession();
  Check();
  EXPECT_EQ(seen, (std::vector<std::string>{"starting", "changing", "starting"}));
}

TEST_F(MainScreen, PlayScreenTakesOver) {
  SignIn();
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  Save({MainEntry{.ID = "discord", .On = true}, MainEntry{.ID = "telegram", .On = true},
        MainEntry{.ID = "web-chrome", .On = false}});
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  EXPECT_EQ(mainApps(*app), (std::vector<std::string>{"discord", "telegram"}));
  {
    std::lock_guard op(app->mainOp);
    mainYieldInOp(*app);
  }
  EXPECT_FALSE(Live());
  EXPECT_TRUE(mainOn(*app));
  {
    std::lock_guard lk(app->mu);
    app->live = std::make_shared<FakeSession>(MainStart{.game = "cs2"});
  }
  Check();
  EXPECT_EQ(fake.Starts(), 1u);
  auto v = MainStateView(*app);
  EXPECT_EQ(v.Busy, "play");
  EXPECT_TRUE(v.Edge.empty());
  EXPECT_FALSE(v.Split);
  // An edit now changes nothing live.
  ASSERT_TRUE(MainToggle(*app, "web-chrome", true));
  EXPECT_EQ(fake.Starts(), 1u);
  LoseSession();
  Check();  // the back-off is 0 after the hand-over
  ASSERT_EQ(fake.Starts(), 2u);
  EXPECT_EQ(fake.Start(1).game, "programs");
}

// An edit during a start returns at once and is applied when that start
// ends; a power-off during it cancels the start and returns at once.
TEST_F(MainScreen, AStartUnderWayHoldsUpNoEditAndNoPowerOff) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  std::promise<void> inStart, release;
  auto released = release.get_future().share();
  {
    std::lock_guard lk(fake.mu);
    // The second start: the watcher's, after the session was lost; it heeds
    // neither cancel nor anything else until released.
    fake.during = [&](const ContextPtr&) {
      inStart.set_value();
      released.wait();
    };
  }
  LoseSession();
  auto check = std::async(std::launch::async, [&] { Check(); });
  inStart.get_future().wait();
  auto edit = std::async(std::launch::async, [&] { return MainRoute(*app, "launcher-steam", "msk"); });
  const bool answered = edit.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard lk(fake.mu);
    fake.during = nullptr;
  }
  release.set_value();
  check.get();
  ASSERT_TRUE(answered) << "the edit waited for the start";
  ASSERT_TRUE(edit.get());
  // Applied after the start: another city, so a restart with it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(fake.mu);
    return fake.sessions.size() == 3 && Live() == fake.sessions[2];
  }));
  EXPECT_EQ(fake.Starts(), 3u);
  EXPECT_NE(fake.Start(2).city + fake.Start(2).gameCity, fake.Start(1).city + fake.Start(1).gameCity);
  EXPECT_TRUE(fake.Session(1)->stopped);

  // A start that takes the cancel: the power-off ends it and returns.
  std::promise<void> inThird;
  {
    std::lock_guard lk(fake.mu);
    fake.during = [&](const ContextPtr& ctx) {
      inThird.set_value();
      ctx->Wait();
    };
  }
  LoseSession();
  clock.Advance(60s);  // past the back-off
  check = std::async(std::launch::async, [&] { Check(); });
  inThird.get_future().wait();
  auto off = std::async(std::launch::async, [&] { return MainPower(*app, false); });
  ASSERT_EQ(off.wait_for(10s), std::future_status::ready) << "the power-off waited for the start";
  ASSERT_TRUE(off.get());
  check.get();
  EXPECT_FALSE(mainOn(*app));
  EXPECT_FALSE(Live());
  EXPECT_TRUE(fake.Session(3)->stopped);  // it came up anyway and was closed
}

// Signing out stops the main screen's session or the Play screen's and turns
// the main screen off; its entries stay saved.
TEST_F(MainScreen, SignOutStopsEverySession) {
  for (bool play : {false, true}) {
    SCOPED_TRACE(play ? "the Play screen's session" : "the main screen's session");
    SignIn();
    Save({MainEntry{.ID = "launcher-steam", .On = true}});
    ASSERT_TRUE(MainPower(*app, true));
    std::shared_ptr<FakeSession> s = fake.Session(fake.sessions.size() - 1);
    if (play) {
      std::lock_guard op(app->mainOp);
      mainYieldInOp(*app);
      std::lock_guard lk(app->mu);
      app->live = s = std::make_shared<FakeSession>(MainStart{.game = "cs2"});
    }
    app->Logout();
    EXPECT_TRUE(s->stopped);
    EXPECT_FALSE(Live());
    EXPECT_FALSE(mainOn(*app));
    EXPECT_FALSE(app->signedIn());
    EXPECT_EQ(LoadState(app->opts.Paths.State).Set.Main, (std::vector<MainEntry>{MainEntry{.ID = "launcher-steam", .On = true}}));
  }
}

TEST_F(MainScreen, EditRefusals) {
  Save({MainEntry{.ID = "web-chrome", .On = true}});
  struct Case {
    std::string id, name, exe, code;
  } adds[] = {
      {"proc-x.exe", "", "", "bad_process"},
      {"", "", "_game.exe", "bad_process"},
      {"", "", "svchost.exe", "bad_process"},
      {"", "", "velmo-TEST.exe", "bad_process"},  // this program itself, in any case
      {"nope", "", "", "unknown_game"},
      {"cs2", "", "", "game"},
  };
  for (const auto& c : adds) EXPECT_EQ(Code(MainAdd(*app, c.id, c.name, c.exe)), c.code) << c.id << c.exe;
  EXPECT_EQ(Code(MainRoute(*app, "web-chrome", "auto")), "bad_route");
  EXPECT_EQ(Code(MainRoute(*app, "web-chrome", "msk")), "far");
  EXPECT_EQ(Code(MainRoute(*app, "nope", "ams")), "unknown_entry");
  EXPECT_EQ(Code(MainToggle(*app, "nope", true)), "unknown_entry");
  EXPECT_EQ(Code(MainAddFound(*app)), "nothing_found");
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->st.Set.Main, (std::vector<MainEntry>{MainEntry{.ID = "web-chrome", .On = true}}));
}

// Nothing the page adds can grow the state file past what loads back: a
// name longer than any real one and an entry past the list's bound are
// refused and change nothing.
TEST_F(MainScreen, TheListStaysWithinWhatLoadsBack) {
  EXPECT_EQ(Code(MainAdd(*app, "", std::string(1100000, 'n'), "big.exe")), "bad_name");
  EXPECT_EQ(Code(MainAdd(*app, "", std::string(kMaxNameBytes, 'n'), "long.exe")), "");
  std::vector<MainEntry> full;
  for (std::size_t i = 0; i < kMaxMainEntries; ++i)
    full.push_back(MainEntry{.ID = Cat("proc-p", i, ".exe"), .On = true, .Exe = Cat("p", i, ".exe")});
  Save(full);
  EXPECT_EQ(Code(MainAdd(*app, "", "", "one-more.exe")), "too_many");
  EXPECT_EQ(Code(MainAdd(*app, "", "", "p7.exe")), "");  // listed already: no error
  procs->Set({"Discord.exe"});
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  EXPECT_EQ(Code(MainAddFound(*app)), "too_many");
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->st.Set.Main, full);
  }
  full.pop_back();
  Save(full);
  EXPECT_EQ(Code(MainAddFound(*app)), "");  // the last place
  EXPECT_EQ(LoadState(app->opts.Paths.State).Set.Main.size(), kMaxMainEntries);
}

// An edit the state file does not take is not made, and the page hears it:
// every edit answers "not_saved" and the list stays as the file has it.
TEST_F(MainScreen, AnEditTheFileDoesNotTakeIsRefused) {
  Save({MainEntry{.ID = "discord", .On = true}});
  {
    std::lock_guard lk(app->mu);
    app->saveState();
  }
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  procs->Set({"Telegram.exe"});
  // A folder where the save writes its temporary copy: every save fails.
  fs::create_directories(app->opts.Paths.State + ".tmp/x");
  const std::vector<MainEntry> before{MainEntry{.ID = "discord", .On = true}};
  const std::pair<const char*, std::function<Result<MainView>()>> edits[] = {
      {"remove", [&] { return MainRemove(*app, "discord"); }},
      {"toggle", [&] { return MainToggle(*app, "discord", false); }},
      {"route", [&] { return MainRoute(*app, "discord", "ams"); }},
      {"add", [&] { return MainAdd(*app, "telegram", "", ""); }},
      {"add by file name", [&] { return MainAdd(*app, "", "", "game.exe"); }},
      {"add found", [&] { return MainAddFound(*app); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Code(edit()), "not_saved");
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->st.Set.Main, before);
  }
  EXPECT_EQ(LoadState(app->opts.Paths.State).Set.Main, before);
  // The page's answer is the error text it shows.
  OperationTable table;
  AddMainOperations(table, *app);
  auto r = (*table.Find("MainRemove"))(R"(["discord"])");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("not_saved|Изменение не сохранилось")) << r.error();
}

TEST_F(MainScreen, EditsSaveTheList) {
  ASSERT_TRUE(MainAdd(*app, "", "  Моя игра ", "chrome.exe"));  // a known exe by name: a free program
  ASSERT_TRUE(MainAdd(*app, "web-chrome", "", ""));
  ASSERT_TRUE(MainAdd(*app, "discord", "", ""));
  ASSERT_TRUE(MainRoute(*app, "web-chrome", "ams"));
  ASSERT_TRUE(MainToggle(*app, "discord", false));
  ASSERT_TRUE(MainAdd(*app, "discord", "", ""));  // already there: unchanged
  ASSERT_TRUE(MainRemove(*app, "nope"));
  std::vector<MainEntry> want = {
      MainEntry{.ID = "proc-chrome.exe", .On = true, .Name = "Моя игра", .Exe = "chrome.exe"},
      MainEntry{.ID = "web-chrome", .On = true, .Route = "ams"},
      MainEntry{.ID = "discord", .On = false},
  };
  EXPECT_EQ(LoadState(app->opts.Paths.State).Set.Main, want);
  ASSERT_TRUE(MainRemove(*app, "web-chrome"));
  want.erase(want.begin() + 1);
  EXPECT_EQ(LoadState(app->opts.Paths.State).Set.Main, want);
  EXPECT_EQ(fake.Starts(), 0u);  // the main screen is off
}

TEST_F(MainScreen, GamesMoveToThePlayScreenOnce) {
  Save({MainEntry{.ID = "cs2", .On = true}, MainEntry{.ID = "web-chrome", .On = true}});
  auto v = MainStateView(*app);  // the catalogue is not kept yet: nothing moves
  EXPECT_TRUE(v.Moved.empty());
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  v = MainStateView(*app);
  EXPECT_EQ(v.Moved, std::vector<std::string>{"Counter-Strike 2"});
  EXPECT_EQ(v.Entries.size(), 1u);
  EXPECT_TRUE(MainStateView(*app).Moved.empty());
  EXPECT_EQ(LoadState(app->opts.Paths.State).Set.Main, (std::vector<MainEntry>{MainEntry{.ID = "web-chrome", .On = true}}));
}

// Readers that meet the same saved game at once (the poll, the watcher, an
// operation's answer) name it once between them.
TEST_F(MainScreen, AGameMovedOffIsNamedOnceByConcurrentReaders) {
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  constexpr int kReaders = 6;
  for (int round = 0; round < 40; ++round) {
    Save({MainEntry{.ID = "cs2", .On = true}, MainEntry{.ID = "web-chrome", .On = true}});
    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> seen(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kReaders) std::this_thread::yield();
        seen[i] = MainStateView(*app).Moved;
      });
    for (auto& t : readers) t.join();
    std::vector<std::string> all = MainStateView(*app).Moved;
    for (const auto& v : seen) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all, std::vector<std::string>{"Counter-Strike 2"}) << "round " << round;
  }
}

TEST_F(MainScreen, ViewJSON) {
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  Save({MainEntry{.ID = "web-chrome", .On = true}, MainEntry{.ID = "discord", .On = false, .Route = "ams"},
        MainEntry{.ID = "proc-tool.exe", .On = true, .Route = "msk", .Exe = "tool.exe"}});
  procs->Set({"chrome.exe"});
  std::string lookTool = lookOf("proc-tool.exe", "tool").Short, hueTool = lookOf("proc-tool.exe", "tool").Hue;
  std::string lookD = lookOf("discord", "Discord").Short, hueD = lookOf("discord", "Discord").Hue;
  EXPECT_EQ(EncodeMainView(MainStateView(*app)),
            Cat(R"({"on":false,"split":false,"whole_games":true,"entries":[)",
                R"({"id":"web-chrome","kind":"web","name":"Google Chrome","short":"CH","hue":"#F2B233","what":"сайты","on":true,"route":"","state":"ready","running":true,"exe":"chrome.exe","via":"Амстердам","far":true,"whole":true,"why":")",
                kFarWhy, R"("},)",
                R"({"id":"discord","kind":"chat","name":"Discord","short":")", lookD, R"(","hue":")", hueD,
                R"(","icon":"3","what":"голос и чат","on":false,"route":"ams","state":"off","running":false,"exe":"Discord.exe","via":"Амстердам","far":true,"whole":false,"why":")",
                kFarWhy, R"("},)",
                R"({"id":"proc-tool.exe","kind":"proc","name":"tool","short":")", lookTool, R"(","hue":")", hueTool,
                R"(","what":"программа","on":true,"route":"msk","state":"ready","running":false,"exe":"tool.exe","via":"Москва","far":false,"whole":true}]})"));

  // Empty list: "entries" is an empty array.
  Save({});
  EXPECT_EQ(EncodeMainView(MainStateView(*app)), R"({"on":false,"split":false,"whole_games":true,"entries":[]})");
}

TEST_F(MainScreen, TheViewDoesNotWaitForAnUnreachableService) {
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  Save({MainEntry{.ID = "discord", .On = true}});
  clock.Advance(11min);  // the kept catalogue is stale now
  svc->Script("GET", "/v1/games", fakeservice::Answer{.status = 200, .body = kGames, .delay = 60s});
  auto v = std::async(std::launch::async, [&] { return MainStateView(*app); });
  ASSERT_EQ(v.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(v.get().Entries.size(), 1u);  // from the kept list
  // An empty main screen does not wait for the found apps either.
  Save({});
  auto empty = std::async(std::launch::async, [&] { return MainStateView(*app); });
  ASSERT_EQ(empty.wait_for(10s), std::future_status::ready);
}

// With the kept catalogue stale and the service hanging, the switch, an edit
// and the watcher's check answer from the kept list; the fetch runs beside.
TEST_F(MainScreen, AHangingServiceHoldsNoOperation) {
  SignIn();
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  Save({MainEntry{.ID = "launcher-steam", .On = true}, MainEntry{.ID = "discord", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  clock.Advance(11min);
  svc->Script("GET", "/v1/games", fakeservice::Answer{.status = 200, .body = kGames, .delay = 60s});
  auto fetches = [&] {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.method == "GET" && r.path == "/v1/games";
    return n;
  };
  auto edit = std::async(std::launch::async, [&] { return MainToggle(*app, "discord", false); });
  EXPECT_EQ(edit.wait_for(10s), std::future_status::ready);
  edit.wait();
  // The session lost: the watcher's check builds the plan; a power-off once
  // the check runs (it is done, or it is fetching) waits only for that check.
  LoseSession();
  const int before = fetches();
  auto check = std::async(std::launch::async, [&] { Check(); });
  ASSERT_TRUE(Eventually([&] { return check.wait_for(0s) == std::future_status::ready || fetches() > before; }));
  auto off = std::async(std::launch::async, [&] { return MainPower(*app, false); });
  EXPECT_EQ(off.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(check.wait_for(10s), std::future_status::ready);
}

// With no catalogue ever kept and the service hanging, the switch and the
// watcher's check answer at once from what resolves without it; the fetch
// runs beside, and the watcher's tick after it came adds what was left out.
TEST_F(MainScreen, NoCatalogueYetHoldsNoOperation) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}, MainEntry{.ID = "discord", .On = true}});
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  struct Open {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Open() { (*this)(); }
  } open{gate};
  std::atomic<int> fetches{0};
  svc->Handle("GET", "/v1/games", [&, opened](const fakeservice::Request&) {
    ++fetches;
    (void)opened.wait_for(60s);
    return fakeservice::Answer{.body = kGames};
  });
  auto on = std::async(std::launch::async, [&] { return MainPower(*app, true); });
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(on.get());
  StopWatcher();
  ASSERT_EQ(fake.Starts(), 1u);
  EXPECT_TRUE(fake.Start(0).extra.empty());  // discord is not known yet
  EXPECT_TRUE(Eventually([&] { return fetches.load() == 1; }));
  LoseSession();
  auto check = std::async(std::launch::async, [&] { Check(); });
  ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fake.Starts(), 2u);
  open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(app->mainMu);
    return app->catalog->cached().first && !mainOf(*app).fetching;
  }));
  Check();
  ASSERT_EQ(fake.refreshed.size(), 1u);
  ASSERT_EQ(fake.refreshed[0].second.size(), 2u);
  EXPECT_EQ(fake.refreshed[0].second[1].Game, "discord");
  EXPECT_EQ(fetches.load(), 1);
}

// A failed catalogue fetch puts the next one off, longer after each failure.
TEST_F(MainScreen, AFailedCatalogueFetchBacksOff) {
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  Save({MainEntry{.ID = "discord", .On = true}});
  clock.Advance(11min);
  svc->Script("GET", "/v1/games", fakeservice::ErrorAnswer(500, "internal", "down"));
  auto fetches = [&] {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.method == "GET" && r.path == "/v1/games";
    return n;
  };
  auto settled = [&] {
    std::lock_guard lk(app->mainMu);
    return !mainOf(*app).fetching;
  };
  // One view starts a fetch; the views after it within the back-off do not.
  auto views = [&](int n) {
    for (int i = 0; i < n; ++i) {
      (void)MainStateView(*app);
      ASSERT_TRUE(Eventually(settled));
    }
  };
  views(3);
  EXPECT_EQ(fetches(), 2);
  clock.Advance(15s);
  views(3);
  EXPECT_EQ(fetches(), 3);
  clock.Advance(15s);  // the second failure doubled the wait
  views(2);
  EXPECT_EQ(fetches(), 3);
  clock.Advance(15s);
  views(1);
  EXPECT_EQ(fetches(), 4);
}

TEST_F(MainScreen, OwnSessionView) {
  SignIn();
  Save({MainEntry{.ID = "proc-tool.exe", .On = true, .Exe = "tool.exe"},
        MainEntry{.ID = "proc-other.exe", .On = true, .Route = "msk", .Exe = "other.exe"}});
  procs->Set({"tool.exe"});
  {
    auto nv = std::make_shared<NetworkView>();
    nv->Edges = {EdgeView{.ID = "e1", .City = "Рига", .Ms = 12.5, .OK = true}};
    std::lock_guard lk(app->mu);
    app->cache.edges = nv;
  }
  ASSERT_TRUE(MainPower(*app, true));
  StopWatcher();
  auto v = MainStateView(*app);
  EXPECT_EQ(v.EdgeMs, 12.5);
  ASSERT_EQ(v.Entries.size(), 2u);
  EXPECT_EQ(v.Entries[0].State, "live");
  EXPECT_EQ(v.Entries[0].Via, "Франкфурт");  // the session's first exit city
  EXPECT_EQ(v.Entries[1].State, "wait");
  EXPECT_EQ(v.Entries[1].Via, "Москва");
  ASSERT_TRUE(MainPower(*app, false));
  EXPECT_EQ(MainStateView(*app).Entries[0].Via, "через Velmo");
}

TEST_F(MainScreen, OperationsTable) {
  OperationTable ops;
  AddMainOperations(ops, *app);
  auto call = [&](const std::string& name, const std::string& args) {
    if (auto* op = ops.Find(name)) return (*op)(args);
    return std::expected<std::string, std::string>(std::unexpected(std::string("missing")));
  };
  EXPECT_EQ(call("MainCandidates", R"(["games"])").error(), "bad_kind|Такого раздела нет");
  auto web = call("MainCandidates", R"(["web"])");
  ASSERT_TRUE(web);
  EXPECT_NE(web->find(R"("id":"web-brave")"), std::string::npos);
  auto add = call("MainAdd", R"(["web-chrome"])");
  ASSERT_TRUE(add) << add.error();
  EXPECT_NE(add->find(R"("entries":[{"id":"web-chrome")"), std::string::npos);
  EXPECT_EQ(call("MainToggle", R"(["web-chrome", "yes"])").error(), "error|argument 2: want true or false");
}

TEST_F(MainScreen, Candidates) {
  Save({MainEntry{.ID = "discord", .On = true}});
  procs->Set({"Telegram.exe", "ts3client_win64.exe", "chrome.exe"});
  auto chat = MainCandidates(*app, "chat");
  ASSERT_TRUE(chat) << chat.error().Text();
  std::vector<std::string> ids;
  for (const auto& c : *chat) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"telegram", "chat-teamspeak", "discord"}));
  EXPECT_TRUE((*chat)[2].Added);
  EXPECT_EQ((*chat)[0].Sub, "сообщения, звонки и файлы · через Амстердам");
  EXPECT_TRUE((*chat)[0].Far);

  auto web = MainCandidates(*app, "web");
  ASSERT_TRUE(web);
  ASSERT_EQ(web->size(), 6u);
  for (const auto& c : *web) EXPECT_TRUE(c.Far) << c.ID;
  EXPECT_TRUE(web->front().Running);  // chrome
  EXPECT_EQ(Code(Result<MainView>(std::unexpected(MainCandidates(*app, "games").error()))), "bad_kind");

  fake.nets = {
      {.Exe = "Steam.exe", .Name = "Steam", .UDP = 1, .TCP = 1},
      {.Exe = "GAME.EXE", .Name = "Game", .UDP = 1, .TCP = 0},
      {.Exe = "cs2.exe", .Name = "CS2", .UDP = 3, .TCP = 0},
      {.Exe = "My Game (x64).exe", .Name = "My Game", .UDP = 2, .TCP = 3},
      {.Exe = "quiet.exe", .Name = "quiet", .UDP = 0, .TCP = 0},
      {.Exe = "gamechat", .Name = "gamechat", .UDP = 1, .TCP = 0},
      {.Exe = "_odd", .Name = "odd", .UDP = 1, .TCP = 0},
  };
  auto proc = MainCandidates(*app, "proc");
  ASSERT_TRUE(proc);
  std::vector<std::string> procIDs;
  for (const auto& c : *proc) procIDs.push_back(c.ID);
  // On Linux a program's file has no ending of its kind: the one that runs
  // under that name is offered, whatever its name ends with.
  const std::vector<std::string> onWindows{"proc-my game (x64).exe", "proc-quiet.exe"};
  const std::vector<std::string> onLinux{"proc-game.exe", "proc-my game (x64).exe", "proc-quiet.exe", "proc-gamechat"};
  EXPECT_EQ(procIDs, buildOS() == "windows" ? onWindows : onLinux);
  auto row = [&](const std::string& id) {
    return *std::find_if(proc->begin(), proc->end(), [&](const MainCandidate& c) { return c.ID == id; });
  };
  EXPECT_EQ(row("proc-my game (x64).exe").Sub, "My Game (x64).exe · 3 TCP-соединения, UDP");
  EXPECT_TRUE(row("proc-my game (x64).exe").Running);
  EXPECT_EQ(row("proc-quiet.exe").Sub, "quiet.exe");
  if (buildOS() != "windows") {
    EXPECT_EQ(row("proc-gamechat").Exe, "gamechat");
    EXPECT_EQ(row("proc-gamechat").Sub, "gamechat · UDP");
    ASSERT_TRUE(MainAdd(*app, "", "", "gamechat"));
    EXPECT_TRUE(std::ranges::any_of(LoadState(app->opts.Paths.State).Set.Main,
                                    [](const MainEntry& e) { return e.ID == "proc-gamechat" && e.Exe == "gamechat"; }));
  }
}

TEST_F(MainScreen, FoundChatAppsAreKeptThirtySeconds) {
  procs->Set({"Discord.exe"});
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  auto ids = [](const std::vector<MainFound>& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.ID);
    return out;
  };
  EXPECT_EQ(ids(MainStateView(*app).Found), std::vector<std::string>{"discord"});
  {
    std::lock_guard lk(fake.mu);
    fake.envs["ProgramFiles"] = "/pf";
    fake.dirs.insert("/pf/Telegram Desktop");
  }
  clock.Advance(10s);
  EXPECT_EQ(ids(mainFound(*app)), std::vector<std::string>{"discord"});
  clock.Advance(20s);
  EXPECT_EQ(ids(mainFound(*app)), (std::vector<std::string>{"discord", "telegram"}));
  ASSERT_TRUE(MainAddFound(*app));
  ASSERT_TRUE(MainAddFound(*app));  // all listed already: nothing more
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->st.Set.Main, (std::vector<MainEntry>{MainEntry{.ID = "discord", .On = true},
                                                       MainEntry{.ID = "telegram", .On = true}}));
}

TEST_F(MainScreen, StaleForecastRefreshedOnceInTheBackground) {
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  Save({MainEntry{.ID = "discord", .On = true}});
  auto est = std::make_shared<EstimateView>();
  est->Game = "discord";
  est->Best = "eu";
  est->At = UnixMillis(clock.Wall()) - 91'000;
  est->Regions = {RegionEstimateView{.ID = "eu", .Name = "Франкфурт", .Via = 12.25, .Error = "timeout"},
                  RegionEstimateView{.ID = "ru", .Name = "Москва", .Via = 12.24, .ExitCity = ""}};
  {
    std::lock_guard lk(app->mu);
    app->cache.estimates["discord"] = est;
  }
  // Signed out: shown as it is, no refresh.
  auto v = MainStateView(*app);
  ASSERT_EQ(v.Entries.size(), 1u);
  EXPECT_EQ(v.Entries[0].Via, "Москва");  // the best region has an error
  EXPECT_EQ(v.Entries[0].Ms, 12.2);
  {
    std::lock_guard lk(app->mu);
    EXPECT_TRUE(app->estimating.empty());
  }
  SignIn();
  // The forecast's rules are held back, so the refresh stays under way.
  svc->Script("GET", "/v1/games/discord/rules", fakeservice::Answer{.status = 404, .body = "{}", .delay = 3s});
  auto asked = [&] {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.path == "/v1/games/discord/rules";
    return n;
  };
  (void)MainStateView(*app);
  ASSERT_TRUE(Eventually([&] { return asked() == 1; }));  // the refresh is under way
  (void)MainStateView(*app);
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->estimating, std::set<std::string>{"discord"});
  }
  app->Shutdown();  // ends the refresh, however it ends
  EXPECT_EQ(asked(), 1);
  std::lock_guard lk(app->mu);
  EXPECT_TRUE(app->estimating.empty());
}

// A forecast's round trip that cannot be one is not shown on the card.
TEST_F(MainScreen, AnImpossibleForecastPingIsNotShown) {
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  Save({MainEntry{.ID = "discord", .On = true}});
  for (double ms : {-50.0, 0.0, 1e308, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto est = std::make_shared<EstimateView>();
    est->Game = "discord";
    est->Best = "eu";
    est->At = UnixMillis(clock.Wall());
    est->Regions = {RegionEstimateView{.ID = "eu", .Name = "Европа — Франкфурт", .Via = ms}};
    {
      std::lock_guard lk(app->mu);
      app->cache.estimates["discord"] = est;
    }
    auto v = MainStateView(*app);
    ASSERT_EQ(v.Entries.size(), 1u);
    EXPECT_EQ(v.Entries[0].Ms, 0) << ms;
    EXPECT_EQ(v.Entries[0].Via, "Франкфурт") << ms;
    EXPECT_EQ(EncodeMainView(v).find("\"ms\""), std::string::npos) << ms;
  }
}

// A session with a card to keep.
class CardSession final : public LiveSession {
 public:
  std::string Game() const override { return "discord"; }
  RawJSON StartViewJSON() const override { return {}; }
  Stopped Stop(Duration) override { return {}; }
};

TEST_F(MainScreen, LastCardIsKeptInTheState) {
  ASSERT_TRUE(app->catalog->catalog(app->tasks()));
  // The App's hook reaches the card through the session's facts.
  MainParts parts = fake.Parts();
  parts.facts = [this](LiveSession& s) -> std::optional<SessionFacts> {
    SessionFacts f{.started = clock.Wall(), .game = s.Game(), .rulesName = "Discord"};
    for (int i = 0; i < 60; ++i) f.all.push_back(LiveSample{.t = i, .o = 30.0});
    return f;
  };
  {
    std::lock_guard lk(app->mainMu);
    mainOf(*app).live = std::make_shared<const MainParts>(parts);
  }
  CardSession s;
  app->opts.env.hooks.rememberLast(*app, s, RawJSON{R"({"duration_ms":60000,"med_o":30.04})"});
  RawJSON last = LoadState(app->opts.Paths.State).Last;
  auto card = FromJSON<LastView>(last.text);
  ASSERT_TRUE(card) << last.text;
  EXPECT_EQ(card->Name, "Discord");
  EXPECT_EQ(card->Icon, "3");
  EXPECT_EQ(card->Via, 30);
  EXPECT_EQ(MainStateView(*app).Last, last);
}

TEST_F(MainScreen, AnAppGoneWithoutShutdownEndsTheWatcherFirst) {
  SignIn();
  Save({MainEntry{.ID = "launcher-steam", .On = true}});
  ASSERT_TRUE(MainPower(*app, true));
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() >= 1; }));  // the watcher waits for its tick
  app.reset();  // no Shutdown: the watcher must not outlive the App
  EXPECT_EQ(clock.Sleepers(), 0) << "the watcher still waits after the App went";
}

}  // namespace
}  // namespace velmo::desktop
