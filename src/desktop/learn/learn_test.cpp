/*
 * Runs the learning job end to end against an in-process service, a fake process table, a fake
 * packet source and a clock that moves only when a test advances it. The fixture installs the
 * fakes, builds an App over them and keeps the LearnParts that each start receives. A test starts
 * a job, then lets Follow poll LearnState, emit packets and advance time until the job ends.
 * Results are read from the final view, the request bodies kept by the service and the log file. A
 * job starts only for a signed-in account, so SignIn comes first.
 */
#include "desktop/learn/learn.h"
#include "desktop/learn/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "desktop/core/testutil.h"
#include "device/fs.h"
#include "fakeservice/account.h"
#include "fakeservice/learn.h"
#include "learn/fake_trace.h"
#include "learn/programs.h"
#include "learn/system.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using fakeservice::AccountService;
using fakeservice::FakeService;
using fakeservice::LearnService;
using ::testing::HasSubstr;
using ::testing::Not;
namespace text = learn::learntext;

// Every process is a user's program without a description or services.
class PlainPrograms final : public learn::ProgramInfo {
 public:
  std::string ImagePath(std::uint32_t) override { return {}; }
  bool InUserSession(std::uint32_t) override { return true; }
  std::string OwnExe() override { return "velmo"; }
  std::string SystemFolder() override { return {}; }
  std::string Description(const std::string&) override { return {}; }
  std::unordered_map<std::uint32_t, std::vector<std::string>> Services() override { return {}; }
};

// Members are destroyed in reverse order, so app, whose options hold a raw pointer to clock, goes
// before clock, and acc and learnSvc go before the svc they were built on.
struct Learning : ::testing::Test {
  testutil::TempDir dir;
  std::unique_ptr<FakeService> svc = std::move(*FakeService::Start());
  AccountService acc{*svc};
  LearnService learnSvc{*svc, {}};
  FakeClock clock;
  std::shared_ptr<testutil::FakeSystem> sys = std::make_shared<testutil::FakeSystem>();
  std::shared_ptr<learn::FakeSystem> procs = std::make_shared<learn::FakeSystem>();
  std::shared_ptr<learn::FakeTraceSource> trace = std::make_shared<learn::FakeTraceSource>();
  std::unique_ptr<App> app;
  LearnParts parts;
  std::vector<apitypes::GameSummary> games;

  // The three learn setters take no App: what they install is shared by the whole process, which
  // is why TearDown has to clear it again.
  void SetUp() override {
    learn::SetSystem(procs);
    learn::SetTraceSource(trace);
    learn::SetProgramInfo(std::make_shared<PlainPrograms>());
    // The same address is the machine's end of the packets that Follow emits.
    procs->SetLocalAddrs({IPAddr::V4(192, 168, 1, 2)});
    auto o = testutil::TestOptions(dir.Path(), svc->URL(), sys);
    o.env.clock = &clock;
    app = std::move(*App::New(std::move(o)));
    apitypes::GameSummary g;
    g.ID = "learned-game";
    // Differs from the "Learned Game" expected after a finished job, so a view that kept the
    // catalogue's name would be noticed.
    g.Name = "Каталожная игра";
    g.Processes["windows"] = {"Game.exe"};
    // Without Processes there is no program to fall back on, so LearnGame with an empty pick has
    // to answer pick_process.
    apitypes::GameSummary bare;
    bare.ID = "bare";
    bare.Name = "Bare";
    games = {g, bare};
    parts.catalog = [this](App&, const ContextPtr&) -> Result<CatalogList> {
      return std::make_shared<const std::vector<apitypes::GameSummary>>(games);
    };
    // Shorter than the 1 s step Follow takes, so one advance passes the whole listening time.
    parts.listen = 300ms;
  }
  // The job is stopped and the App shut down while the fakes are still installed, because a
  // running job may still use them.
  void TearDown() override {
    StopLearning(*app);
    app->Shutdown();
    learn::SetSystem(nullptr);
    learn::SetTraceSource(nullptr);
    learn::SetProgramInfo(nullptr);
  }
  // A failed ASSERT leaves only this helper; the calling test carries on without an account.
  void SignIn() {
    ASSERT_TRUE(app->RequestCode("a@b.c"));
    auto v = app->Login("a@b.c", acc.CodeFor("a@b.c"));
    ASSERT_TRUE(v && *v);
  }
  // Follows the job until it ends, moving the clock while someone sleeps on
  // it and feeding the trace while it listens.
  learn::LearnView Follow(const std::vector<std::string>& to = {}) {
    learn::LearnView v;
    // Each round really sleeps 1 ms, so a stuck job is reported after 20 s or a little more,
    // however far the fake clock has moved.
    for (int i = 0; i < 20000; ++i) {
      v = LearnState(*app);
      // An empty state counts as an end too: that is the view a cancelled job leaves.
      if (v.State == "done" || v.State == "error" || v.State.empty()) return v;
      // The same packets go out again in each listening round, so their number varies between
      // runs; tests check addresses and not packet counts.
      if (v.State == "listen")
        for (const auto& t : to) {
          AddrPort d = *AddrPort::Parse(t);
          // Both leading 100s match the process number the tests give to AddProcess. The outside
          // address stands first, the machine's own second with port 50000.
          learn::packet p{100, 100, "udp", d.Addr(), IPAddr::V4(192, 168, 1, 2), d.Port(), 50000, 60, false};
          trace->EmitPacket(std::string(learn::traceSessionNames[learn::learnSlot]), p);
        }
      // Time moves only while something sleeps on the clock. Advancing earlier would use up steps
      // before the job has begun to wait.
      if (clock.Sleepers() > 0) clock.Advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the job did not end: " << v.State;
    return v;
  }
  std::string Log() { return device::ReadFile(dir.Path() + "/logs/velmo.log").value_or(""); }
  // Returns the earliest learn request, so it suits tests that run a single job.
  std::string LearnBody() {
    for (const auto& r : svc->Requests())
      if (r.path == "/v1/learn") return r.body;
    return {};
  }
};

TEST_F(Learning, ChecksBeforeStarting) {
  auto code = [](const Result<void>& r) { return r ? std::string("ok") : FindUI(r.error())->Code; };
  // Runs before SignIn with otherwise good arguments, so only the missing account can be the
  // cause.
  EXPECT_EQ(code(LearnStart(*app, parts, "game.exe", "G", "game")), "unauthorized");
  SignIn();
  // Blanks alone, a full path and, below, a name with a slash are all refused: a program is given
  // as a bare file name.
  EXPECT_EQ(code(LearnStart(*app, parts, "   ", "G", "game")), "bad_process");
  EXPECT_EQ(code(LearnStart(*app, parts, "C:\\Games\\g.exe", "G", "game")), "bad_process");
  EXPECT_EQ(code(LearnGame(*app, parts, "gone", "")), "unknown_game");
  EXPECT_EQ(code(LearnGame(*app, parts, "learned-game", "x/y.exe")), "bad_process");
  EXPECT_EQ(code(LearnGame(*app, parts, "bare", "")), "pick_process");
  // The blanks around both names are cut off before they reach the view.
  EXPECT_EQ(code(LearnStart(*app, parts, " other.exe ", " Прога ", "App")), "ok");
  auto v = LearnState(*app);
  EXPECT_EQ(v.Process, "other.exe");
  EXPECT_EQ(v.Name, "Прога");
  EXPECT_EQ(v.Kind, "game");  // only exactly "app" is an app
  // No process other.exe exists, so listening has not begun, and the 20 expected here is not the
  // 300 ms of parts.listen.
  EXPECT_EQ(v.Left, 20);
}

// The picked program is empty, so the job takes Game.exe from the catalogue entry and the request
// names it.
TEST_F(Learning, LearnsAGameAndFollowsTheMeasurement) {
  SignIn();
  procs->AddProcess(100, 1, "Game.exe");
  ASSERT_TRUE(LearnGame(*app, parts, "learned-game", ""));
  auto v = Follow({"5.6.7.9:7777", "8.8.8.8:53", "5.6.7.8:443"});
  EXPECT_EQ(v.State, "done") << v.Error;
  EXPECT_EQ(v.Name, "Learned Game");
  EXPECT_EQ(v.Game, "learned-game");
  EXPECT_EQ(v.Best, "fra-1");
  EXPECT_EQ(v.Nets, 2);
  ASSERT_EQ(v.Exits.size(), 2u);
  EXPECT_TRUE(v.Exits[0].Measured);
  EXPECT_EQ(v.Exits[0].Ms, 31.5);
  EXPECT_EQ(learnSvc.Polls(), 3);  // two not ready, then ready
  ASSERT_FALSE(v.Found.empty());
  EXPECT_EQ(v.Found[0].Addr, "5.6.7.9:7777");
  std::string body = LearnBody();
  EXPECT_THAT(body, HasSubstr(R"("process":"Game.exe")"));
  EXPECT_THAT(body, HasSubstr(R"("game":"learned-game")"));
  EXPECT_THAT(body, HasSubstr("5.6.7.9:7777"));
  EXPECT_THAT(body, HasSubstr("5.6.7.8:443"));         // web-like rows are still sent
  EXPECT_THAT(body, Not(HasSubstr("8.8.8.8:53")));     // services are not
  EXPECT_THAT(Log(), HasSubstr("msg=learned"));
  // Not picked: nothing stored for the game.
  std::lock_guard l(app->mu);
  EXPECT_FALSE(app->st.Set.GameProcs.contains("learned-game"));
}

// The picked name replaces the catalogue's Game.exe in the request and is stored without its
// blanks.
TEST_F(Learning, APickedProgramIsStoredForTheGame) {
  SignIn();
  procs->AddProcess(100, 1, "helper.exe");
  ASSERT_TRUE(LearnGame(*app, parts, "learned-game", " helper.exe "));
  auto v = Follow({"5.6.7.9:7777"});
  EXPECT_EQ(v.State, "done") << v.Error;
  EXPECT_THAT(LearnBody(), HasSubstr(R"("process":"helper.exe")"));
  std::lock_guard l(app->mu);
  EXPECT_EQ(app->st.Set.GameProcs["learned-game"], "helper.exe");
}

// Four jobs run one after another in the same App: a job that ended in an error must not block the
// next start.
TEST_F(Learning, FailuresShowTheirText) {
  SignIn();
  procs->AddProcess(100, 1, "game.exe");
  // Nothing sent or received.
  ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
  auto v = Follow();
  EXPECT_EQ(v.State, "error");
  EXPECT_EQ(v.Error, text::kNoTraffic);
  // Only services.
  ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
  v = Follow({"8.8.8.8:53"});
  EXPECT_EQ(v.Error, text::kOnlyServices);
  // The service found only home addresses.
  learnSvc.FailLearns({fakeservice::ErrorAnswer(422, "no_servers", "no public servers")});
  ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
  v = Follow({"5.6.7.9:7777"});
  EXPECT_EQ(v.Error, text::kNoServers);
  ASSERT_EQ(v.Found.size(), 1u);  // the rows stay
  // Any other service failure goes through the page's failure form.
  learnSvc.FailLearns({fakeservice::ErrorAnswer(500, "internal", "boom")});
  ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
  v = Follow({"5.6.7.9:7777"});
  // The page gets the general server text; the service's own "boom" does not appear in it.
  EXPECT_EQ(v.Error, "Ошибка на сервере Velmo. Мы уже видим её в журнале, попробуйте ещё раз");
  EXPECT_THAT(Log(), HasSubstr("learning failed"));
}

// Learns() of 2 is the refused request plus its repeat. Only one failure is queued, so the repeat
// succeeds.
TEST_F(Learning, A401IsTriedOnceMoreAfterRegistering) {
  SignIn();
  procs->AddProcess(100, 1, "game.exe");
  learnSvc.FailLearns({fakeservice::ErrorAnswer(401, "unauthorized", "token expired")});
  ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
  auto v = Follow({"5.6.7.9:7777"});
  EXPECT_EQ(v.State, "done") << v.Error;
  EXPECT_EQ(learnSvc.Learns(), 2);
}

TEST_F(Learning, ReadyAtOnceAndFailingStatusPolls) {
  SignIn();
  procs->AddProcess(100, 1, "game.exe");
  {
    // Built on the same svc as the fixture's learnSvc; the checks read this object's counter, so
    // the job's requests have to reach it.
    LearnService atOnce{*svc, {.readyAtOnce = true}};
    ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
    auto v = Follow({"5.6.7.9:7777"});
    EXPECT_EQ(v.State, "done") << v.Error;
    EXPECT_EQ(atOnce.Polls(), 0);  // no status asked
    EXPECT_EQ(v.Best, "fra-1");
  }
  // Status polls that fail: the first answer stays, polling ends after 25 s.
  LearnService failing{*svc, {}};
  failing.FailStatus(fakeservice::ErrorAnswer(500, "internal", "boom"));
  ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
  auto v = Follow({"5.6.7.9:7777"});
  // Failing polls do not fail the job: it ends as done with the two exits of the first answer,
  // unmeasured and without a best one.
  EXPECT_EQ(v.State, "done") << v.Error;
  EXPECT_GE(failing.Polls(), 1);
  // Over 25 s in steps of 1 s there is room for 25 polls and one more at the edge.
  EXPECT_LE(failing.Polls(), 26);
  ASSERT_EQ(v.Exits.size(), 2u);
  EXPECT_FALSE(v.Exits[0].Measured);
  EXPECT_EQ(v.Best, "");
  // failing is a local and is gone before TearDown runs, so the job has to end here.
  StopLearning(*app);
}

TEST_F(Learning, LeftCountsDownWhileListening) {
  SignIn();
  procs->AddProcess(100, 1, "game.exe");
  parts.listen = 20s;
  ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
  // Waits up to about 2 s of real time for the trace to run; an advance before that would not
  // count towards listening.
  for (int i = 0; i < 2000 && trace->Running().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(LearnState(*app).Left, 20);
  // 20 - 5.4 leaves 14.6, which shows as 15; cutting off the fraction would show 14.
  clock.Advance(5400ms);
  EXPECT_EQ(LearnState(*app).Left, 15);  // rounded to the nearest second
  // 35.4 s have now passed of the 20, so the plain difference would be negative.
  clock.Advance(30s);
  EXPECT_EQ(LearnState(*app).Left, 0);   // never below 0
  LearnCancel(*app);
}

// No process is added, so Follow steps the fake clock through the whole wait until the job gives
// up.
TEST_F(Learning, WaitsForTheProgramThenGivesUp) {
  SignIn();
  ASSERT_TRUE(LearnStart(*app, parts, "late.exe", "G", "game"));
  auto v = Follow();
  EXPECT_EQ(v.State, "error");
  EXPECT_EQ(v.Error, text::kNeverStarted);
}

TEST_F(Learning, CancelLeavesNoErrorAndNoJob) {
  SignIn();
  ASSERT_TRUE(LearnStart(*app, parts, "late.exe", "G", "game"));
  for (int i = 0; i < 2000 && LearnState(*app).State != "wait"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(LearnState(*app).State, "wait");
  LearnCancel(*app);
  // Comparing the JSON checks all the fields the page sees against an untouched view at once.
  EXPECT_EQ(ToJSON(LearnState(*app)), ToJSON(learn::LearnView{}));
  StopLearning(*app);  // the task ends
  EXPECT_THAT(Log(), Not(HasSubstr("learning failed")));
  // Cancelled while listening.
  procs->AddProcess(100, 1, "game.exe");
  // Nothing advances the clock in this test, so the listening cannot run out before the cancel.
  parts.listen = 30s;
  ASSERT_TRUE(LearnStart(*app, parts, "game.exe", "G", "game"));
  for (int i = 0; i < 2000 && trace->Running().empty(); ++i) std::this_thread::sleep_for(1ms);
  LearnCancel(*app);
  StopLearning(*app);
  EXPECT_THAT(Log(), Not(HasSubstr("learning failed")));
}

TEST_F(Learning, ProgramsAreTaggedWithCatalogueGames) {
  // Upper case against the catalogue's Game.exe: the match ignores case, and the view keeps the
  // name as the process has it.
  procs->AddProcess(100, 1, "GAME.EXE");
  procs->AddProcess(101, 1, "chat.exe");
  procs->SetUDP({{*AddrPort::Parse("0.0.0.0:5000"), 100, {}}, {*AddrPort::Parse("0.0.0.0:5001"), 101, {}},
                 {*AddrPort::Parse("0.0.0.0:5002"), 100, {}}});
  auto got = LearnProcesses(*app, parts);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // Process 100 owns two of the three UDP sockets and comes first with 2; process 101 owns one.
  EXPECT_EQ((*got)[0], (learn::ProcView{"GAME.EXE", "GAME", 2, 0, "learned-game"}));
  EXPECT_EQ((*got)[1], (learn::ProcView{"chat.exe", "chat", 1, 0, ""}));
  // Without a catalogue the programs are still listed, only untagged.
  parts.catalog = [](App&, const ContextPtr&) -> Result<CatalogList> { return Fail(Errc::Unavailable, "offline"); };
  got = LearnProcesses(*app, parts);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Game, "");
}

TEST_F(Learning, PageOperations) {
  OperationTable h;
  parts.valorant = [] { return Result<gamelog::Servers>(Fail(gamelog::NoLog())); };
  AddLearnOperations(h, *app, parts);
  for (const char* n : {"LearnProcesses", "LearnStart", "LearnGame", "LearnState", "LearnCancel", "GameServers"})
    ASSERT_TRUE(h.Find(n)) << n;
  // A rejection is one string, the code and the page's text joined by a bar.
  EXPECT_EQ((*h.Find("LearnStart"))(R"(["x.exe","X","app"])").error(), "unauthorized|Войдите в аккаунт");
  // Arguments are read before LearnStart runs, so a signed-out caller gets the argument error and
  // not unauthorized.
  EXPECT_EQ((*h.Find("LearnStart"))(R"([1])").error(), "error|argument 1: want text");
  EXPECT_EQ(*(*h.Find("LearnState"))("[]"),
            R"({"state":"","process":"","name":"","kind":"","left":0,"found":[],"exits":[],"nets":0})");
  EXPECT_EQ(*(*h.Find("LearnCancel"))("[]"), "null");
  // A missing log and, below, a game without a log reader both answer null and not a rejection.
  EXPECT_EQ(*(*h.Find("GameServers"))(R"(["valorant"])"), "null");
  EXPECT_EQ(*(*h.Find("GameServers"))(R"(["other"])"), "null");
  EXPECT_EQ(*(*h.Find("LearnProcesses"))("[]"), "[]");
  // A log with servers.
  parts.valorant = [] {
    gamelog::Servers s;
    s.List = {{"eu-1", "Париж", 20}};
    s.At = WallTime(std::chrono::milliseconds(1'700'000'000'123));
    return Result<gamelog::Servers>(s);
  };
  // AddLearnOperations took its own copy of parts, so the new valorant function reaches only a
  // table built afterwards.
  OperationTable h2;
  AddLearnOperations(h2, *app, parts);
  EXPECT_EQ(*(*h2.Find("GameServers"))(R"(["valorant"])"),
            R"({"list":[{"id":"eu-1","city":"Париж","ping":20}],"at":1700000000123})");
}

}  // namespace
}  // namespace velmo::desktop
