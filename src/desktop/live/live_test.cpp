#include "desktop/live/live.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "apitypes/apitypes.h"
#include "desktop/core/app.h"
#include "desktop/live/plan.h"
#include "desktop/live/shared.h"
#include "desktop/live/plugs.h"
#include "desktop/live/livetest.h"
#include "desktop/main/items.h"
#include "desktop/main/screen.h"
#include "desktop/live/ops.h"
#include "desktop/core/operations.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"
#include "fakeservice/account.h"
#include "fakeservice/catalogue.h"
#include "testing/wait.h"

#include <nlohmann/json.hpp>

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using fakeservice::Answer;
using fakeservice::FakeService;
using testutil::FakeSystem;
using testutil::FixedPinger;
using testutil::catalogue::kGames;
using testutil::catalogue::kRules;
using testutil::catalogue::kWholeRules;
using testutil::TempDir;
using testutil::TestOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDiscord = R"({"id":"discord","name":"Discord","kind":"app","version":1,"regions":[]})";
constexpr const char* kEdges =
    R"([{"id":"e1","country":"LV","city":"Рига","endpoint":"198.51.100.1:51820","probe":"198.51.100.1:7"},)"
    R"({"id":"e2","country":"EE","city":"Таллин","endpoint":"198.51.100.2:51820","probe":"198.51.100.2:7"}])";
constexpr const char* kForecast =
    R"({"game":"cs2","regions":[)"
    R"({"region":"eu","name":"Европа","edge":"e1","edge_city":"Рига","exit":"x1","exit_city":"Франкфурт",)"
    R"("via":{"rtt_ms":40,"jitter_ms":2,"loss_pct":0},"hops":["e1","x1"],)"
    R"("links":[{"rtt_ms":15,"jitter_ms":0,"loss_pct":0},{"rtt_ms":25,"jitter_ms":0,"loss_pct":0}],)"
    R"("direct":{"rtt_ms":55,"jitter_ms":3,"loss_pct":1}},)"
    R"({"region":"ru","name":"Москва","edge":"e1","edge_city":"Рига","exit":"x2","exit_city":"Москва",)"
    R"("via":{"rtt_ms":30,"jitter_ms":1,"loss_pct":0},"direct":{"rtt_ms":48,"jitter_ms":1,"loss_pct":0}}]})";

// What the fake connection session was asked and how it behaves.
struct Conn {
  std::mutex mu;
  std::condition_variable cv;
  apitypes::ConnectResponse reply;
  std::vector<session::Options> asked;
  std::vector<Error> fails;  // the next connects fail with these, in order
  bool hold = false;          // a connect waits until released or cancelled
  bool holdClose = false;     // a close waits until this turns false
  bool closed = false;
  int afterClose = 0;  // calls that reached the session after its close
  int closes = 0;
  bool split = false;
  transport::Stats stats;

  void touch() {
    if (closed) ++afterClose;
  }
};

class FakeConn final : public ConnSession {
 public:
  explicit FakeConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  apitypes::RouteInfo Route() const override {
    std::lock_guard lk(c_->mu);
    c_->touch();
    return c_->reply.Route;
  }
  apitypes::ConnectResponse Response() const override {
    std::lock_guard lk(c_->mu);
    c_->touch();
    return c_->reply;
  }
  Result<transport::Stats> Stats() const override {
    std::lock_guard lk(c_->mu);
    c_->touch();
    return c_->stats;
  }
  // Like the real one, it tells the service on a deadline of its own
  // whatever ctx has left.
  Result<void> Close(const Context&) override {
    std::unique_lock lk(c_->mu);
    c_->cv.wait_for(lk, std::chrono::seconds(20), [&] { return !c_->holdClose; });
    c_->closed = true;
    ++c_->closes;
    return Ok();
  }
  bool Split() const override { return c_->split; }
  Result<void> Follow(const std::vector<IPAddr>&) override {
    std::lock_guard lk(c_->mu);
    c_->touch();
    return Ok();
  }

 private:
  std::shared_ptr<Conn> c_;
};

apitypes::ConnectResponse Reply() {
  apitypes::ConnectResponse r;
  r.SessionID = "s1";
  r.Route.Edge = "e1";
  r.Route.Exit = "x2";
  r.Route.Backup.Hops = {"e1", "e2"};
  r.Tunnel.Peer.Endpoint = *AddrPort::Parse("198.51.100.1:51820");
  r.Apps = {apitypes::AppRoute{.Game = "cs2", .Region = "ru", .Exit = "x2"},
            apitypes::AppRoute{.Game = "cs2", .Region = "eu", .Exit = "x1"},
            apitypes::AppRoute{.Game = "discord", .Exit = "x1"}};
  return r;
}

Error ServiceError(int status, std::string code) {
  return apitypes::ToError(apitypes::Error{.Status = status, .Code = std::move(code), .Message = "refused"});
}

struct LiveTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<FakeService> svc = std::move(*FakeService::Start());
  fakeservice::AccountService acc{*svc};
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  FakeClock clock;
  std::shared_ptr<Conn> conn = std::make_shared<Conn>();
  std::atomic<int> raised{0}, lowered{0};
  std::shared_ptr<LiveEnv> env = MakeEnv();
  std::unique_ptr<App> app;

  std::shared_ptr<LiveEnv> MakeEnv() {
    auto e = std::make_shared<LiveEnv>();
    conn->reply = Reply();
    conn->stats.RxBytes = 1000;
    conn->stats.TxBytes = 2000;
    e->connect = [c = conn](const Context& ctx, session::Options o) -> Result<std::unique_ptr<ConnSession>> {
      std::unique_lock lk(c->mu);
      c->asked.push_back(o);
      if (c->hold) {
        while (c->hold && !ctx.Done()) c->cv.wait_for(lk, 5ms);
        if (ctx.Done()) return Fail(Errc::Cancelled, "connect: cancelled");
      }
      if (!c->fails.empty()) {
        Error err = c->fails.front();
        c->fails.erase(c->fails.begin());
        return std::unexpected(err);
      }
      session::Event ev{.Kind = "connected", .Route = c->reply.Route};
      lk.unlock();
      if (o.OnEvent) o.OnEvent(ev);
      return std::unique_ptr<ConnSession>(std::make_unique<FakeConn>(c));
    };
    e->livePinger = [](AddrPort, IPAddr src) -> Result<std::unique_ptr<LivePinger>> {
      return std::unique_ptr<LivePinger>(std::make_unique<FixedPinger>(src.IsValid() ? 30 : 12));
    };
    e->homePinger = [](IPAddr, IPAddr) -> Result<std::unique_ptr<LivePinger>> { return std::unique_ptr<LivePinger>(); };
    e->physicalSource = [](const AddrPort&) { return *IPAddr::Parse("192.0.2.10"); };
    e->raisePriority = [this]() -> Result<std::function<void()>> {
      ++raised;
      return std::function<void()>([this] { ++lowered; });
    };
    return e;
  }

  void SetUp() override {
    auto o = testutil::LiveOptions(dir.Path(), svc->URL(), sys, clock);
    o.env.live = env;
    app = std::move(*App::New(o));
    fakeservice::ServeGames(*svc, kGames);
    fakeservice::ServeRules(*svc, "cs2", kRules);
    fakeservice::ServeRules(*svc, "discord", kDiscord);
    fakeservice::ServeRules(*svc, "whole", kWholeRules);
    svc->Script("GET", "/v1/edges", Answer{.body = kEdges});
    svc->Script("GET", "/v1/network", Answer{.body = R"({"nodes":[],"links":[]})"});
    svc->Script("POST", "/v1/estimate", Answer{.body = kForecast});
    svc->Script("POST", "/v1/matches", Answer{.body = "{}"});
  }
  void TearDown() override {
    if (app) app->Shutdown();
  }

  void SignIn() { testutil::SignIn(*app, acc); }
  std::string Log() { return device::ReadFile(dir.Path() + "/logs/velmo.log").value_or(""); }
  std::shared_ptr<LiveRecord> Running() {
    std::lock_guard lk(app->mu);
    return std::dynamic_pointer_cast<LiveRecord>(app->live);
  }
  // Moves the clock a second at a time until the monitor has recorded n
  // samples in all.
  void Seconds(std::size_t n) {
    auto s = Running();
    ASSERT_TRUE(s);
    for (int guard = 0; guard < 20'000; ++guard) {
      {
        std::lock_guard lk(s->mu);
        if (s->history.all().size() >= n) return;
      }
      clock.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the monitor recorded too few samples";
  }
  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.path == path;
    return n;
  }
};

TEST_F(LiveTest, StartShowsTheRouteHandsSamplesOverOnceAndStopSummarises) {
  SignIn();
  auto v = startPlay(*app, "cs2", "auto", {"discord", "", "cs2", "discord"});
  ASSERT_TRUE(v) << v.error().Text();

  // The request: the regions fastest first, the app once, nothing else.
  ASSERT_EQ(conn->asked.size(), 1u);
  const auto& req = conn->asked[0].Request;
  EXPECT_TRUE(req.Hold);
  EXPECT_FALSE(req.Split);
  EXPECT_THAT(req.Apps, ElementsAre(apitypes::AppTarget{"cs2", "ru", ""}, apitypes::AppTarget{"cs2", "eu", ""},
                                    apitypes::AppTarget{"discord", "", ""}));
  EXPECT_EQ(conn->asked[0].IfName, "Velmo");
  EXPECT_TRUE(conn->asked[0].Block.empty());
  EXPECT_FALSE(conn->asked[0].Split);

  EXPECT_EQ(v->Region, "ru");
  EXPECT_EQ(v->RegionName, "Россия — Москва");
  EXPECT_EQ(v->EdgeCity, "Рига");
  EXPECT_EQ(v->Exit, "x2");
  EXPECT_EQ(v->ExitCity, "Москва");
  EXPECT_EQ(v->Backup, "Таллин");
  EXPECT_EQ(v->Direct, 48);
  EXPECT_EQ(v->Via, 30);
  EXPECT_TRUE(v->Auto);
  EXPECT_TRUE(v->Adaptive);
  EXPECT_FALSE(v->Locked);
  EXPECT_EQ(v->Servers, 2);
  ASSERT_EQ(v->Apps.size(), 3u);
  EXPECT_EQ(v->Apps[2].RegionName, "Discord");
  std::string js = ToJSON(*v);
  EXPECT_THAT(js, HasSubstr(R"("protocol":"WireGuard","apps":[{"game":"cs2","region":"ru","region_name":"Россия — Москва","exit":"x2","exit_city":"Москва"},)"));
  EXPECT_THAT(js, HasSubstr(R"("direct":48,"via":30,"links":[],)"));
  EXPECT_EQ(raised, 1);
  {
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->st.Set.LastGame, "cs2");
  }
  // A second start gives the running session's view and connects nothing.
  auto again = startPlay(*app, "cs2", "eu", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(conn->asked.size(), 1u);

  Seconds(61);
  LiveView lv = Live(*app);
  EXPECT_TRUE(lv.Running);
  EXPECT_EQ(lv.State, "boost");
  EXPECT_EQ(lv.Edge, "e1");
  EXPECT_EQ(lv.RxBytes, 1000u);
  ASSERT_GE(lv.Samples.size(), 61u);
  EXPECT_EQ(lv.Samples[5].o, 12);
  EXPECT_EQ(lv.Samples[5].d, 30);
  ASSERT_GE(lv.Events.size(), 2u);
  EXPECT_EQ(lv.Events[0].text, "Туннель поднят · вход Рига");
  EXPECT_EQ(lv.Events[1].text, "Адаптивный маршрут: готовы все серверы игры (2)");
  EXPECT_THAT(lv.Events[1].note, HasSubstr("не прервётся. через Москву: Москва · через Франкфурт: Франкфурт."));
  LiveView next = Live(*app);
  EXPECT_TRUE(next.Events.empty());
  EXPECT_LE(next.Samples.size(), 1u);
  EXPECT_THAT(ToJSON(next), HasSubstr(R"("events":[],)"));

  auto sum = stopPlay(*app);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(sum->GameName, "Counter-Strike 2");
  EXPECT_EQ(sum->RegionName, "все серверы игры");
  EXPECT_EQ(sum->Route, "Рига → Москва");
  EXPECT_EQ(sum->AvgO, 12);
  EXPECT_EQ(sum->AvgD, 30);
  EXPECT_EQ(sum->LossO, 0);
  EXPECT_GE(sum->Samples, 61);
  EXPECT_EQ(sum->MedO, 12);
  EXPECT_EQ(sum->MedD, 30);
  EXPECT_EQ(sum->TxBytes, 2000u);
  EXPECT_EQ(conn->closes, 1);
  EXPECT_EQ(conn->afterClose, 0);
  EXPECT_EQ(lowered, 1);
  EXPECT_THAT(Log(), HasSubstr("msg=\"session stopped\""));

  // Stopped: the kept summary, again; the page sees no session.
  auto twice = stopPlay(*app);
  ASSERT_TRUE(twice);
  EXPECT_EQ(ToJSON(*twice), ToJSON(*sum));
  EXPECT_FALSE(Live(*app).Running);
  // The match report reaches the service.
  (void)velmo::testing::WaitFor([&] { return Count("/v1/matches") > 0; }, 60s, 1ms);
  ASSERT_EQ(Count("/v1/matches"), 1);
  for (const auto& r : svc->Requests())
    if (r.path == "/v1/matches") {
      auto m = nlohmann::json::parse(r.body);
      EXPECT_EQ(m["game"], "cs2");
      EXPECT_EQ(m["edge"], "e1");
    }
}

TEST_F(LiveTest, AChosenRegionIsLockedAndNamed) {
  SignIn();
  auto v = startPlay(*app, "cs2", "eu", {});
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(conn->asked.size(), 1u);
  EXPECT_THAT(conn->asked[0].Request.Apps, ElementsAre(apitypes::AppTarget{"cs2", "eu", ""}));
  ASSERT_EQ(conn->asked[0].Block.size(), 1u);
  EXPECT_EQ(conn->asked[0].Block[0].ToString(), "203.0.113.128/25");
  EXPECT_TRUE(v->Locked);
  EXPECT_FALSE(v->Adaptive);
  // The forecast's best region is among the servers, so it is the one shown.
  EXPECT_EQ(v->Region, "ru");
  LiveView lv = Live(*app);
  ASSERT_GE(lv.Events.size(), 2u);
  EXPECT_EQ(lv.Events[1].text, "Сервер матча: Москва");
  EXPECT_THAT(lv.Events[1].note, HasSubstr("Выбран вами. Остальные серверы "));
}

// The ping follows the game to each region it plays in, also to one whose
// only live target is the service's UDP echo.
TEST_F(LiveTest, ThePingFollowsTheGameToARegionWithOnlyABeacon) {
  fakeservice::ServeRules(
      *svc, "cs2",
      R"({"id":"cs2","name":"Counter-Strike 2","version":1,"processes":{"windows":["cs2.exe"]},"regions":[)"
      R"({"id":"eu","name":"Европа — Франкфурт, Германия","cidrs":["203.0.113.0/25"],)"
      R"("probes":[{"address":"203.0.113.10","method":"icmp"}]},)"
      R"({"id":"ru","name":"Россия — Москва","cidrs":["203.0.113.128/25"],)"
      R"("probes":[{"address":"203.0.113.140:27015","method":"udp-echo"}]}]})");
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto s = Running();
  ASSERT_TRUE(s);
  auto routing = adaptiveOf(*s);
  routing->setActive("eu");
  EXPECT_EQ(s->target(), *AddrPort::Parse("203.0.113.10:0"));
  routing->setActive("ru");
  EXPECT_EQ(s->target(), *AddrPort::Parse("203.0.113.140:27015"));
}

// Played mostly in eu and then in ru, the match report gives ru's ping.
TEST_F(LiveTest, TheMatchReportGivesThePingOfTheRegionThePlayerMovedTo) {
  env->livePinger = [](AddrPort t, IPAddr src) -> Result<std::unique_ptr<LivePinger>> {
    const double ms = t.Addr() == *IPAddr::Parse("203.0.113.140") ? 20 : 80;  // ru's target, eu's
    return std::unique_ptr<LivePinger>(std::make_unique<FixedPinger>(src.IsValid() ? ms + 10 : ms));
  };
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto s = Running();
  ASSERT_TRUE(s);
  auto routing = adaptiveOf(*s);
  routing->setActive("eu");
  Seconds(150);
  routing->setActive("ru");
  Seconds(200);
  ASSERT_TRUE(stopPlay(*app));
  (void)velmo::testing::WaitFor([&] { return Count("/v1/matches") > 0; }, 60s, 1ms);
  ASSERT_EQ(Count("/v1/matches"), 1);
  for (const auto& r : svc->Requests())
    if (r.path == "/v1/matches") {
      auto m = nlohmann::json::parse(r.body);
      EXPECT_EQ(m["region"], "ru");
      EXPECT_EQ(m["via"]["median_ms"], 20);
      EXPECT_EQ(m["isp"]["median_ms"], 30);
    }
}

TEST_F(LiveTest, StartFailuresReachThePageAsTheirCodes) {
  struct Case {
    const char* name;
    std::vector<Error> fails;
    std::string want;  // the rejection's start
  };
  const Case cases[] = {
      {"system refusal", {Error(Errc::Permission, "create adapter: access denied")},
       "admin|Нужны права администратора"},
      {"local failure", {Error(Errc::IO, "tun: no device")}, "tunnel|Не удалось включить туннель: tun: no device"},
      {"network", {Error(Errc::Unavailable, "dial tcp: refused")}, "offline|"},
      {"service", {ServiceError(409, "unknown_game")}, "unknown_game|"},
      {"too many apps twice", {ServiceError(400, "too_many_apps"), ServiceError(400, "too_many_apps")},
       "too_many_apps|"},
  };
  SignIn();
  for (const auto& c : cases) {
    {
      std::lock_guard lk(conn->mu);
      conn->asked.clear();
      conn->fails = c.fails;
    }
    auto r = startPlay(*app, "cs2", "auto", {"discord"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(RejectionText(r.error()), ::testing::StartsWith(c.want)) << c.name;
    EXPECT_EQ(conn->asked.size(), c.fails.size()) << c.name;
    EXPECT_FALSE(Live(*app).Running) << c.name;
  }
  // After "too_many_apps" the one retry asks within the small budget.
  EXPECT_LE(conn->asked[1].Request.Apps.size(), kRetryBudget);
  // A failed start leaves the slot free: the next start connects.
  EXPECT_TRUE(startPlay(*app, "cs2", "auto", {}));
}

TEST_F(LiveTest, TheViewReadsTheReplysProtocolBackupAndRelay) {
  struct Case {
    const char* name;
    std::function<void(apitypes::ConnectResponse&)> change;
    std::string protocol, backup, relay;
    std::string route = "Рига → Москва";  // the summary's
  };
  const Case cases[] = {
      {"plain", [](apitypes::ConnectResponse&) {}, "WireGuard", "Таллин", ""},
      {"exit at the edge",
       [](apitypes::ConnectResponse& r) {
         r.Route.Exit = "e1";
         for (auto& a : r.Apps) a.Exit = "e1";
       },
       "WireGuard", "Таллин", "", "Рига"},
      {"obfuscated", [](apitypes::ConnectResponse& r) { r.Tunnel.Obfuscation.Jc = 3; }, "AmneziaWG", "Таллин", ""},
      {"backup through the same edge", [](apitypes::ConnectResponse& r) { r.Route.Backup.Hops = {"e1", "e1"}; },
       "WireGuard", "", ""},
      {"relay without copies",
       [](apitypes::ConnectResponse& r) { r.Tunnel.Relay = apitypes::RelayParams{.Node = "r1", .City = "Рига"}; },
       "WireGuard", "Таллин", ""},
      {"relay with copies",
       [](apitypes::ConnectResponse& r) {
         r.Tunnel.Relay = apitypes::RelayParams{.Node = "r1", .City = "Рига", .Provider = "LMT"};
         r.Tunnel.Antiloss = apitypes::AntilossParams{};
       },
       "WireGuard", "Таллин", "Рига · LMT"},
  };
  SignIn();
  for (const auto& c : cases) {
    {
      std::lock_guard lk(conn->mu);
      conn->reply = Reply();
      c.change(conn->reply);
      conn->closed = false;
    }
    auto v = startPlay(*app, "cs2", "auto", {});
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    EXPECT_EQ(v->Protocol, c.protocol) << c.name;
    EXPECT_EQ(v->Backup, c.backup) << c.name;
    EXPECT_EQ(v->Relay, c.relay) << c.name;
    bool second = false;
    for (const auto& e : Live(*app).Events) second |= e.text.starts_with("Второй вход");
    EXPECT_EQ(second, !c.relay.empty()) << c.name;
    auto sum = stopPlay(*app);
    ASSERT_TRUE(sum) << c.name;
    EXPECT_EQ(sum->Route, c.route) << c.name;
  }
}

TEST_F(LiveTest, AWholeGameAsksForSplitModeAndAnOldServiceSaysSo) {
  SignIn();
  conn->fails = {ServiceError(404, "unknown_game")};
  auto r = startPlay(*app, "whole", "eu", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(RejectionText(r.error()), ::testing::StartsWith("server_old|Серверу Velmo пока не хватает обновления"));
  ASSERT_EQ(conn->asked.size(), 1u);
  EXPECT_TRUE(conn->asked[0].Request.Split);
  ASSERT_TRUE(conn->asked[0].Split);
  EXPECT_THAT(conn->asked[0].Split->Programs, ElementsAre("Whole.exe"));
  // A chosen region of a game routed whole blocks nothing.
  EXPECT_TRUE(conn->asked[0].Block.empty());
  EXPECT_THAT(Log(), HasSubstr("the control plane does not take whole programs"));
}

// A fixed region written into the game's own settings is told as the match's
// city; without a written setting a game routed whole says the game chooses.
TEST_F(LiveTest, AWrittenGameSettingGivesTheMatchCityEvent) {
  SignIn();
  conn->reply.Apps.push_back(apitypes::AppRoute{.Game = "whole", .Region = "eu", .Exit = "x1"});
  struct Case {
    std::string written;  // what the settings hook reports
    std::string text;
  };
  for (const Case& c : {Case{"eu", "Сервер матча: Франкфурт"}, Case{"", "Город матча выбирает игра"}}) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> asked;
    app->opts.env.hooks.applyGameHint = [&](App&, const std::string& game, const std::string& region) {
      asked.push_back(game + "=" + region);
      return c.written;
    };
    ASSERT_TRUE(startPlay(*app, "whole", "eu", {}));
    EXPECT_EQ(asked, std::vector<std::string>{"whole=eu"});
    std::vector<std::string> texts;
    for (const auto& e : Live(*app).Events) texts.push_back(e.text);
    EXPECT_THAT(texts, ::testing::Contains(c.text));
    ASSERT_TRUE(stopPlay(*app));
  }
  app->opts.env.hooks.applyGameHint = nullptr;
}

TEST_F(LiveTest, SignedOutAndUnknownGameFailBeforeConnecting) {
  auto r = startPlay(*app, "cs2", "auto", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(RejectionText(r.error()), "unauthorized|Войдите в аккаунт");
  EXPECT_TRUE(conn->asked.empty());
}

// Edges that never answer, from the start and after every switch between
// them: every poll reads "failing", the failovers are counted, and only an
// answer through the tunnel ends it.
TEST_F(LiveTest, WithoutAnAnswerThroughTheTunnelNoPollReadsBoost) {
  SignIn();
  {
    std::lock_guard lk(conn->mu);
    conn->stats.RxBytes = 0;  // not even a handshake answered
  }
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto s = Running();
  ASSERT_TRUE(s);
  EXPECT_EQ(Live(*app).State, "failing");
  for (const char* kind : {"degraded", "failover", "degraded", "failover"}) {
    s->onEvent(session::Event{.Kind = kind, .Route = conn->reply.Route});
    EXPECT_EQ(Live(*app).State, "failing") << kind;
  }
  // The edge answers: the handshake's bytes, then the first echo.
  {
    std::lock_guard lk(conn->mu);
    conn->stats.RxBytes = 92;
  }
  EXPECT_EQ(Live(*app).State, "failing");
  s->onEvent(session::Event{.Kind = "recovered", .Route = conn->reply.Route});
  LiveView lv = Live(*app);
  EXPECT_EQ(lv.State, "boost");
  EXPECT_EQ(lv.Failovers, 2);
  ASSERT_TRUE(stopPlay(*app));
}

TEST_F(LiveTest, TheServiceEndsTheSessionOnceAndThePageReadsTheReasonOnce) {
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto s = Running();
  ASSERT_TRUE(s);
  Live(*app);
  s->onEvent(session::Event{.Kind = "degraded", .Route = conn->reply.Route});
  EXPECT_EQ(Live(*app).State, "failing");
  // A switch to an edge not heard yet is no answer; its first answer is.
  s->onEvent(session::Event{.Kind = "failover", .Route = conn->reply.Route});
  LiveView lv = Live(*app);
  EXPECT_EQ(lv.State, "failing");
  EXPECT_EQ(lv.Failovers, 1);
  s->onEvent(session::Event{.Kind = "recovered", .Route = conn->reply.Route});
  lv = Live(*app);
  EXPECT_EQ(lv.State, "boost");
  s->onEvent(session::Event{.Kind = "failover_failed", .Message = "none free", .Code = "busy"});
  lv = Live(*app);
  ASSERT_EQ(lv.Events.size(), 1u);
  EXPECT_EQ(lv.Events[0].text, "Запасной вход пока не найден");
  EXPECT_EQ(lv.Events[0].note, "none free");
  // The same edge heard again: no longer failing, and no failover counted.
  s->onEvent(session::Event{.Kind = "degraded", .Route = conn->reply.Route});
  EXPECT_EQ(Live(*app).State, "failing");
  s->onEvent(session::Event{.Kind = "recovered", .Route = conn->reply.Route});
  lv = Live(*app);
  EXPECT_EQ(lv.State, "boost");
  EXPECT_EQ(lv.Failovers, 1);
  EXPECT_TRUE(lv.Events.empty());

  s->onEvent(session::Event{.Kind = "failover_failed", .Code = "account_blocked"});
  (void)velmo::testing::WaitFor([&] { return !Running() && app->ending.load() == 0; }, 60s, 1ms);
  EXPECT_FALSE(Running());
  EXPECT_EQ(app->ending.load(), 0);
  lv = Live(*app);
  EXPECT_FALSE(lv.Running);
  EXPECT_EQ(lv.Ended, "account_blocked");
  EXPECT_EQ(Live(*app).Ended, "");
  EXPECT_EQ(conn->closes, 1);
  EXPECT_THAT(Log(), HasSubstr("msg=\"session ended by the control plane\" reason=account_blocked"));
  // Ending it again, now that it is no longer the live one, changes nothing.
  endLive(*app, s, "readdressed");
  EXPECT_EQ(conn->closes, 1);
  EXPECT_EQ(Live(*app).Ended, "");
  EXPECT_EQ(app->ending.load(), 0);
}

// While a session the service ended is still torn down, the page's first
// poll without it carries the reason, and a stop then answers with that
// session's summary, not the one before it.
TEST_F(LiveTest, TheReasonIsThereAsSoonAsTheSessionIsGone) {
  SignIn();
  conn->stats.TxBytes = 111;
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto first = stopPlay(*app);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->TxBytes, 111u);

  {
    std::lock_guard lk(conn->mu);
    conn->stats.TxBytes = 222;
    conn->closed = false;
  }
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto s = Running();
  ASSERT_TRUE(s);
  Live(*app);
  {
    std::lock_guard lk(conn->mu);
    conn->holdClose = true;
  }
  const auto endedAt = std::chrono::steady_clock::now();
  s->onEvent(session::Event{.Kind = "failover_failed", .Code = "account_blocked"});
  LiveView lv;
  for (int i = 0; i < 20000; ++i) {
    lv = Live(*app);
    if (!lv.Running) break;
    std::this_thread::sleep_for(1ms);
  }
  const auto toldAt = std::chrono::steady_clock::now();
  ASSERT_FALSE(lv.Running);
  EXPECT_EQ(lv.Ended, "account_blocked") << "the first answer without the session";
  std::printf("from the end to the reason: %.3f s\n", std::chrono::duration<double>(toldAt - endedAt).count());
  EXPECT_GT(app->ending.load(), 0) << "the teardown is held";

  auto stop = std::async(std::launch::async, [&] { return stopPlay(*app); });
  EXPECT_NE(stop.wait_for(300ms), std::future_status::ready) << "the stop did not wait for the end";
  {
    std::lock_guard lk(conn->mu);
    conn->holdClose = false;
  }
  conn->cv.notify_all();
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  auto sum = stop.get();
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(sum->TxBytes, 222u) << "the summary of the session before";
  EXPECT_EQ(conn->closes, 2);
}

TEST(LiveSlotTest, ASlotWhoseLastHoldIsItsOwnTaskLetsThatTaskGo) {
  // A task that keeps the slot, which the App then lets go while the task
  // is still at its end: the slot goes on that task's own thread.
  auto slot = std::make_shared<LiveSlot>();
  std::promise<void> dropped;
  std::promise<void> gone;
  auto wait = dropped.get_future().share();
  // Dropped with the task's closure, after its body.
  std::shared_ptr<void> tell(nullptr, [&gone](void*) { gone.set_value(); });
  slot->spawn([held = slot, wait, tell]() mutable {
    wait.wait();
    held.reset();
  });
  tell.reset();
  std::weak_ptr<LiveSlot> seen = slot;
  slot.reset();
  EXPECT_FALSE(seen.expired()) << "the task holds the slot";
  dropped.set_value();
  auto f = gone.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(seen.expired());
}

// Nobody may poll a session (the main screen's): its events stay bounded,
// the newest kept.
TEST_F(LiveTest, TheEventsKeptAreBounded) {
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto s = Running();
  ASSERT_TRUE(s);
  for (std::size_t i = 0; i < live_detail::kMaxEvents + 50; ++i) s->event("info", Cat("e", i), "");
  {
    std::lock_guard lk(s->mu);
    ASSERT_EQ(s->events.size(), live_detail::kMaxEvents);
    EXPECT_EQ(s->events.back().text, Cat("e", live_detail::kMaxEvents + 49));
  }
  ASSERT_TRUE(stopPlay(*app));
}

TEST_F(LiveTest, EndingIsRaisedBeforeTheSessionLeavesTheSlot) {
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto s = Running();
  std::thread ender;
  {
    // While the App's lock is held the end cannot take the session out yet,
    // but a watcher must already see an end in progress.
    std::lock_guard lk(app->mu);
    ender = std::thread([&] { endLive(*app, s, "readdressed"); });
    (void)velmo::testing::WaitFor([&] { return app->ending.load() != 0; }, 60s, 1ms);
    EXPECT_EQ(app->ending.load(), 1);
    EXPECT_TRUE(app->live);
  }
  ender.join();
  EXPECT_EQ(app->ending.load(), 0);
  EXPECT_FALSE(Running());
}

TEST_F(LiveTest, TwoStartsAtOnceConnectOnce) {
  SignIn();
  conn->hold = true;
  Result<StartView> first, second;
  std::thread a([&] { first = startPlay(*app, "cs2", "auto", {}); });
  (void)velmo::testing::WaitFor([&] { return !conn->asked.empty(); }, 60s, 1ms);
  std::thread b([&] { second = startLive(*app, StartOptions{.game = "cs2", .region = "auto"}); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(conn->mu);
    EXPECT_EQ(conn->asked.size(), 1u);
    conn->hold = false;
  }
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(conn->asked.size(), 1u);
}

TEST_F(LiveTest, StopDuringAStartCancelsItsConnect) {
  SignIn();
  conn->hold = true;
  Result<StartView> started;
  std::thread a([&] { started = startPlay(*app, "cs2", "auto", {}); });
  (void)velmo::testing::WaitFor([&] { return !conn->asked.empty(); }, 60s, 1ms);
  auto r = stopPlay(*app);
  a.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(RejectionText(r.error()), "not_running|Ускорение не включено");
  ASSERT_FALSE(started);
  EXPECT_EQ(RejectionText(started.error()), "not_running|Ускорение не включено");
  EXPECT_FALSE(Running());
}

// A Stop pressed while the start still waits for the main screen's lock
// (its first step) ends that start too: it never connects.
TEST_F(LiveTest, StopWhileTheStartWaitsForTheMainScreenEndsIt) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  env->mainOn = [](App&) { return true; };
  env->mainTakeOver = [gate](App&) -> Result<std::shared_ptr<void>> {
    std::unique_lock lk(gate->mu);
    gate->reached = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lk, 60s, [&] { return gate->open; });
    return std::make_shared<int>(0);
  };
  SignIn();
  auto started = std::async(std::launch::async, [&] { return startPlay(*app, "cs2", "auto", {}); });
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 60s, [&] { return gate->reached; }));
  }
  (void)stopPlay(*app);
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  auto r = started.get();
  ASSERT_FALSE(r) << "the start went on after the stop";
  EXPECT_EQ(RejectionText(r.error()), "not_running|Ускорение не включено");
  EXPECT_TRUE(conn->asked.empty());
  EXPECT_FALSE(Running());
}

// A start stopped at any step ends as not running: during the rules fetch
// (the cancelled request's own error stays inside), and when the App's own
// end cancels a connect that gives up only once the App's tasks have ended.
TEST_F(LiveTest, AStoppedStartAlwaysEndsNotRunning) {
  struct Case {
    const char* name;
    std::function<void(LiveTest&)> arrange;
    std::function<bool(LiveTest&)> reached;  // the start is at its step
    std::function<void(LiveTest&)> stop;
  };
  const Case cases[] = {
      {"rules fetch",
       [](LiveTest& t) {
         t.svc->Script("GET", "/v1/games/cs2/rules", Answer{.body = kRules, .delay = 60s});
       },
       [](LiveTest& t) { return t.Count("/v1/games/cs2/rules") > 0; }, [](LiveTest& t) { (void)stopPlay(*t.app); }},
      {"the App's end",
       [](LiveTest& t) {
         auto connect = t.env->connect;
         App* a = t.app.get();
         t.env->connect = [a, connect, c = t.conn](const Context&, session::Options o) -> Result<std::unique_ptr<ConnSession>> {
           {
             std::lock_guard lk(c->mu);
             c->asked.push_back(o);
           }
           a->tasks()->WaitFor(60s);
           return Fail(Errc::Cancelled, "connect: context canceled");
         };
       },
       [](LiveTest& t) {
         std::lock_guard lk(t.conn->mu);
         return !t.conn->asked.empty();
       },
       [](LiveTest& t) { t.app->Shutdown(); }},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    SignIn();
    c.arrange(*this);
    Result<StartView> started;
    std::thread a([&] { started = startPlay(*app, "cs2", "auto", {}); });
    bool reached = false;
    for (int i = 0; i < 20'000 && !(reached = c.reached(*this)); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(reached) << c.name;
    c.stop(*this);
    a.join();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(RejectionText(started.error()), "not_running|Ускорение не включено") << c.name;
    EXPECT_FALSE(Running()) << c.name;
  }
}

// A direct measurement that ends with its context, or after 60 s; it tells
// whether its context ended.
struct SlowDirect {
  std::atomic<bool> waiting{false}, cancelled{false};
  auto fn() {
    return [this](const Context& ctx, apiclient::Client&, const Logger&, const apitypes::ConnectRequest&) {
      waiting = true;
      ctx.WaitFor(60s);
      cancelled = ctx.Done();
      return std::pair{std::vector<apitypes::DirectProbe>{}, false};
    };
  }
  bool Wait() {
    (void)velmo::testing::WaitFor([&] { return waiting.load(); }, 60s, 1ms);
    return waiting;
  }
};

TEST_F(LiveTest, StopDuringAStartsForecastEndsTheStartAsCancelled) {
  SignIn();
  SlowDirect direct;
  app->opts.env.probeDirect = direct.fn();
  Result<StartView> started;
  std::thread a([&] { started = startPlay(*app, "cs2", "auto", {}); });
  ASSERT_TRUE(direct.Wait());
  auto r = stopPlay(*app);
  a.join();
  EXPECT_TRUE(direct.cancelled) << "the forecast ran on after the stop";
  ASSERT_FALSE(started);
  EXPECT_EQ(RejectionText(started.error()), "not_running|Ускорение не включено");
  EXPECT_TRUE(conn->asked.empty());
  EXPECT_FALSE(Running());
  ASSERT_FALSE(r);
}

TEST_F(LiveTest, StopAsTheConnectCompletesClosesTheTunnelAndEndsTheStartAsCancelled) {
  SignIn();
  Result<SummaryView> stopped;
  std::thread stopper;
  auto connect = env->connect;
  env->connect = [&, connect](const Context& ctx, session::Options o) {
    stopper = std::thread([&] { stopped = stopPlay(*app); });
    ctx.WaitFor(60s);
    // The service answered just as the stop came.
    return connect(*Context::Background(), std::move(o));
  };
  auto started = startPlay(*app, "cs2", "auto", {});
  stopper.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(RejectionText(started.error()), "not_running|Ускорение не включено");
  EXPECT_EQ(conn->closes, 1);
  EXPECT_FALSE(Running());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(RejectionText(stopped.error()), "not_running|Ускорение не включено");
}

TEST_F(LiveTest, TheWindowCloseEndsTheMainScreensForecastRefresh) {
  SignIn();
  SlowDirect direct;
  app->opts.env.probeDirect = direct.fn();
  app->opts.env.hooks.mainShutdown = [](App& a) { mainShutdown(a); };
  (void)cachedEstimate(*app, "cs2");
  ASSERT_TRUE(direct.Wait());
  app->Shutdown();
  EXPECT_TRUE(direct.cancelled) << "the window close waited for the refresh to end by itself";
}

// The stop waits for the monitor, not for the other tasks: they end on the
// cancelled context, and what they ask of the session after its close it
// answers.
TEST_F(LiveTest, StopWaitsForTheMonitorOnly) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, done = false;
  };
  auto gate = std::make_shared<Gate>();
  env->tasks.push_back([gate](LiveRecord& s, const ContextPtr& ctx) {
    ctx->Wait();
    std::unique_lock lk(gate->mu);
    gate->cv.wait_for(lk, 60s, [&] { return gate->open; });
    (void)s.sess->Stats();
    gate->done = true;
    gate->cv.notify_all();
  });
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  ASSERT_TRUE(stopPlay(*app));
  {
    std::unique_lock lk(gate->mu);
    EXPECT_FALSE(gate->done);
    EXPECT_EQ(conn->closes, 1);
    gate->open = true;
    gate->cv.notify_all();
    ASSERT_TRUE(gate->cv.wait_for(lk, 20s, [&] { return gate->done; }));
  }
  EXPECT_THAT(Log(), Not(HasSubstr("tasks still running")));
  EXPECT_THAT(Log(), Not(HasSubstr("the monitor still runs")));
}

// A task still ending after the stop (which waits for the monitor only)
// ends before the App goes: it may use the App's clock and log to its end.
// An App that did not wait would most often be gone first: a few rounds
// show it.
TEST_F(LiveTest, TheAppGoesAfterTheTasksOfAStoppedSession) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, done = false;
  };
  auto gate = std::make_shared<Gate>();
  env->tasks.push_back([gate](LiveRecord&, const ContextPtr& ctx) {
    ctx->Wait();
    std::unique_lock lk(gate->mu);
    gate->cv.wait_for(lk, 60s, [&] { return gate->open; });
    gate->done = true;
  });
  for (int round = 0; round < 10; ++round) {
    if (!app) {
      auto o = testutil::LiveOptions(dir.Path(), svc->URL(), sys, clock);
      o.env.live = env;
      app = std::move(*App::New(o));
    }
    {
      std::lock_guard lk(gate->mu);
      gate->open = gate->done = false;
    }
    SignIn();
    ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
    ASSERT_TRUE(stopPlay(*app));
    const ContextPtr tasks = app->tasks();
    std::atomic<bool> doneWhenGone{false};
    std::thread goer([&] {
      app.reset();
      std::lock_guard lk(gate->mu);
      doneWhenGone = gate->done;
    });
    // The App's destructor has begun (it ends the App's tasks first).
    ASSERT_TRUE(tasks->WaitFor(60s));
    {
      std::lock_guard lk(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    goer.join();
    ASSERT_TRUE(doneWhenGone) << "round " << round << ": the App went while a task of its session still ran";
  }
}

// A start while the last session's end is in progress waits for it (its
// adapter and disconnect go first); a stop that comes before the start
// takes the live slot stops that start too.
TEST_F(LiveTest, AStartWaitsForAnEndAndAStopBeforeTheSlotStopsIt) {
  SignIn();
  {
    std::lock_guard lk(app->mu);
    app->ending = 1;
  }
  auto lower = [&] {
    std::lock_guard lk(app->mu);
    app->ending = 0;
    live_detail::slotLocked(*app)->freed.notify_all();
  };
  // Waits, then starts once the end is over.
  auto first = std::async(std::launch::async, [&] { return startPlay(*app, "cs2", "auto", {}); });
  for (int i = 0; i < 20'000 && Log().find("waits for the last session's end") == std::string::npos; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_THAT(Log(), HasSubstr("waits for the last session's end"));
  EXPECT_TRUE(conn->asked.empty()) << "the start connected during the end";
  lower();
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(stopPlay(*app));

  // Stopped while it waits: it never connects.
  const std::size_t asked = conn->asked.size();
  {
    std::lock_guard lk(app->mu);
    app->ending = 1;
  }
  auto second = std::async(std::launch::async, [&] { return startPlay(*app, "cs2", "auto", {}); });
  for (int i = 0; i < 20'000; ++i) {
    auto log = Log();
    if (log.find("waits for the last session's end") != log.rfind("waits for the last session's end")) break;
    std::this_thread::sleep_for(1ms);
  }
  auto stop = std::async(std::launch::async, [&] { return stopPlay(*app); });
  // The stop counts itself before it waits for the end.
  for (int i = 0; i < 20'000; ++i) {
    {
      std::lock_guard lk(app->mu);
      if (live_detail::slotLocked(*app)->stops >= 2) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  lower();
  auto started = second.get();
  (void)stop.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(RejectionText(started.error()), "not_running|Ускорение не включено");
  EXPECT_EQ(conn->asked.size(), asked);
  EXPECT_FALSE(Running());
}

// The App goes only after a start that waits for the end of a session the
// service ended, and after that end's teardown: the window's close ends the
// start's wait, and the App's end waits for both.
TEST_F(LiveTest, TheAppGoesAfterAStartWaitingForAnEndAndAfterThatEnd) {
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  auto s = Running();
  ASSERT_TRUE(s);
  {
    std::lock_guard lk(conn->mu);
    conn->holdClose = true;
  }
  s->onEvent(session::Event{.Kind = "failover_failed", .Code = "readdressed"});
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return !Running(); }, 60s, 1ms));
  s.reset();
  auto started = std::async(std::launch::async, [&] { return startPlay(*app, "cs2", "auto", {}); });
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return Log().find("waits for the last session's end") != std::string::npos; },
                                      60s, 1ms));
  const ContextPtr tasks = app->tasks();
  std::atomic<bool> startDoneWhenGone{false}, endDoneWhenGone{false};
  std::thread goer([&] {
    app->Shutdown();
    app.reset();
    startDoneWhenGone = started.wait_for(0s) == std::future_status::ready;
    std::lock_guard lk(conn->mu);
    endDoneWhenGone = conn->closes == 1;
  });
  ASSERT_TRUE(tasks->WaitFor(60s));
  {
    std::lock_guard lk(conn->mu);
    conn->holdClose = false;
  }
  conn->cv.notify_all();
  goer.join();
  EXPECT_TRUE(startDoneWhenGone) << "the App went while a start still waited";
  EXPECT_TRUE(endDoneWhenGone) << "the App went while the service's end still tore its session down";
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(RejectionText(r.error()), "not_running|Ускорение не включено");
}

// A start from another caller while a stop still tears the last session down
// (its disconnect held, its adapter still there) waits for that teardown as
// for an end the service decided, and connects only after it.
TEST_F(LiveTest, AStartDuringAStopsTeardownWaitsForIt) {
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  {
    std::lock_guard lk(conn->mu);
    conn->holdClose = true;
  }
  auto stop = std::async(std::launch::async, [&] { return stopPlay(*app); });
  ASSERT_TRUE(velmo::testing::WaitFor([&] { return !Running(); }, 60s, 1ms));
  auto started = std::async(std::launch::async, [&] { return startLive(*app, StartOptions{.game = "cs2"}); });
  auto asked = [&] {
    std::lock_guard lk(conn->mu);
    return conn->asked.size();
  };
  ASSERT_TRUE(velmo::testing::WaitFor(
      [&] { return asked() > 1 || Log().find("waits for the last session's end") != std::string::npos; }, 60s, 1ms));
  EXPECT_EQ(asked(), 1u) << "the start connected while the stopped session's adapter was still there";
  {
    std::lock_guard lk(conn->mu);
    conn->holdClose = false;
  }
  conn->cv.notify_all();
  ASSERT_TRUE(stop.get());
  auto r = started.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(asked(), 2u);
  ASSERT_TRUE(stopPlay(*app));
}

TEST_F(LiveTest, TheWindowCloseIsBoundedWhenATaskIgnoresTheEnd) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, done = false;
  };
  auto gate = std::make_shared<Gate>();
  env->tasks.push_back([gate](LiveRecord&, const ContextPtr&) {
    std::unique_lock lk(gate->mu);
    gate->cv.wait_for(lk, 60s, [&] { return gate->open; });
    gate->done = true;
  });
  std::atomic<bool> wifiInTime{false};
  env->stopWiFi = [&](LiveRecord&, const Context& ctx) { wifiInTime = !ctx.Done(); };
  SignIn();
  ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    app->Shutdown();
    closed = true;
  });
  for (int i = 0; i < 30'000 && !closed; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(closed);
  {
    std::lock_guard lk(gate->mu);
    EXPECT_FALSE(gate->done);  // the close did not wait for it
    gate->open = true;
  }
  gate->cv.notify_all();
  closer.join();
  // The close did not wait for the task; the disconnect and the Wi-Fi
  // restore had time.
  EXPECT_EQ(conn->closes, 1);
  EXPECT_TRUE(wifiInTime);
  // The task ends before the fixture's App goes.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lk(gate->mu);
      if (gate->done) break;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// A start that is slow to let go after its connect does not hold a stop or
// the window's close without end, and when it would publish its session it
// finds them and closes the session instead: none outlives them.
TEST_F(LiveTest, AStartPastItsConnectNeverOutlivesAStopOrTheClose) {
  env->startWait = 50ms;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  env->detectHome = [gate](const IPAddr&) {
    std::unique_lock lk(gate->mu);
    gate->reached = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lk, 60s, [&] { return gate->open; });
    return HomeLink{};
  };
  SignIn();
  const std::pair<const char*, std::function<void()>> ends[] = {
      {"stop", [&] { (void)stopPlay(*app); }},
      {"window close", [&] { app->Shutdown(); }},  // the last: the App ends here
  };
  int closes = 0;
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lk(gate->mu);
      gate->reached = gate->open = false;
    }
    Result<StartView> started;
    std::thread a([&] { started = startPlay(*app, "cs2", "auto", {}); });
    {
      std::unique_lock lk(gate->mu);
      EXPECT_TRUE(gate->cv.wait_for(lk, 60s, [&] { return gate->reached; }));
    }
    auto ended = std::async(std::launch::async, end);
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready) << "it waited for the start";
    {
      std::lock_guard lk(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    a.join();
    ended.wait();
    ASSERT_FALSE(started);
    EXPECT_EQ(RejectionText(started.error()), "not_running|Ускорение не включено");
    EXPECT_FALSE(Running());
    EXPECT_EQ(conn->closes, ++closes);
    EXPECT_EQ(raised.load(), lowered.load());
  }
}

TEST_F(LiveTest, UpdatesAreSlowedForTheMatchOnlyWhenTheSettingIsOn) {
  SignIn();
  for (bool on : {true, false}) {
    app->SetSlowUpdates(on);
    ASSERT_TRUE(startPlay(*app, "cs2", "auto", {}));
    {
      std::lock_guard lk(app->mu);
      EXPECT_EQ(!app->st.Slowed.empty(), on);
    }
    EXPECT_EQ(!sys->policy.values.empty(), on);
    bool posted = false;
    for (const auto& e : Live(*app).Events) posted |= e.text.starts_with("Обновления Windows");
    EXPECT_EQ(posted, on);
    ASSERT_TRUE(stopPlay(*app));
    EXPECT_TRUE(sys->policy.values.empty());
    std::lock_guard lk(app->mu);
    EXPECT_TRUE(app->st.Slowed.empty());
  }
}

TEST_F(LiveTest, ThePageOperationsSpeakJSON) {
  SignIn();
  OperationTable ops;
  AddLiveOperations(ops, *app);
  auto call = [&](const std::string& name, const std::string& args) {
    if (auto* op = ops.Find(name)) return (*op)(args);
    return std::expected<std::string, std::string>(std::unexpected("no such operation"));
  };
  auto v = call("Start", R"(["cs2","auto",["discord"]])");
  ASSERT_TRUE(v) << v.error();
  auto j = nlohmann::json::parse(*v);
  EXPECT_EQ(j["game"], "cs2");
  EXPECT_EQ(j["apps"].size(), 3u);
  EXPECT_FALSE(j.contains("relay"));
  auto lv = nlohmann::json::parse(*call("Live", "[]"));
  EXPECT_EQ(lv["running"], true);
  EXPECT_FALSE(lv.contains("ended"));
  auto sum = nlohmann::json::parse(*call("Stop", "[]"));
  EXPECT_EQ(sum["game_name"], "Counter-Strike 2");
  EXPECT_FALSE(sum.contains("home"));
}

}  // namespace
}  // namespace velmo::desktop
