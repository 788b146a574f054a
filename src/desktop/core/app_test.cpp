/*
 * Runs the App against a fake service, a fake system and a temporary folder, and judges it largely
 * by what it leaves on disk: the state file, the identity file, the run mark and the log. To see
 * what survives a run, a test builds another App over the same folder. Hooks and scripted answers
 * record calls or force failures, and failures meant for the page are compared as the text
 * "code|message". The test of a login session's end needs a process that really dies, so it starts
 * a disabled case of this same file as a child and then reads the mark the child left.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apiclient/errors.h"
#include "desktop/core/app.h"
#include "desktop/core/crash.h"
#include "desktop/core/operations.h"
#include "desktop/core/settings_ops.h"
#include "desktop/core/testprog_linux.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using fakeservice::Answer;
using fakeservice::ErrorAnswer;
using fakeservice::FakeService;
using testutil::FakeSystem;
using testutil::TempDir;
using testutil::TestOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// The folder, the service and the system belong to the fixture, so they outlive an App held in a
// test's body, and two Apps made one after the other in a test meet the same files.
struct Fixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<FakeService> svc = std::move(*FakeService::Start());
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();

  // For tests that must set hooks or another address first: New already runs the repair of the
  // last run, so a hook plugged in after it would miss those calls.
  std::unique_ptr<App> Make(Options o) {
    auto a = App::New(std::move(o));
    EXPECT_TRUE(a) << a.error().Text();
    return std::move(*a);
  }
  // The default mode is "install", in which New starts neither the run watch nor the watch for the
  // session's end. Tests that look at the run mark ask for "app".
  std::unique_ptr<App> Make(std::string mode = "install") { return Make(TestOptions(dir.Path(), svc->URL(), sys, mode)); }
  // Reads the whole file afresh at each call, so the text also holds the lines of earlier Apps
  // over the same folder. A file that cannot be read gives empty text.
  std::string LogText() {
    auto r = device::ReadFile(dir.Path() + "/logs/velmo.log");
    return r ? *r : "";
  }
};

using AppTest = Fixture;

TEST_F(AppTest, AnotherServiceAddressDropsRegistrationAndSession) {
  {
    auto a = Make();
    // The identity and the state are guarded by mu, and saveState needs it held. The lock is
    // declared after the App, so it is released before the App and its mutex are destroyed.
    std::lock_guard lk(a->mu);
    a->id.DeviceID = "dev-1";
    a->id.Token = "devtok";
    a->id.Address = "10.0.0.2/32";
    // The identity and the state live in separate files: Save writes the registration here,
    // saveState below writes the session. The next App has to find both.
    ASSERT_TRUE(a->id.Save(a->opts.Paths.Device));
    a->st.Session = "sess";
    a->st.Email = "a@b.c";
    a->st.Via = "mail";
    a->saveState();
  }
  std::string key;
  {
    auto a = Make();  // same address: all stays
    EXPECT_TRUE(a->signedIn());
    EXPECT_EQ(a->api->Token(), "devtok");
    // Kept for the comparison after the address change, where the registration goes but the key
    // pair must not.
    key = a->id.PrivateKey;
  }
  // Nothing needs to answer at this address; that it differs from the one stored in the identity
  // is what matters here.
  auto o = TestOptions(dir.Path(), "http://127.0.0.1:1", sys);
  auto a = Make(o);
  EXPECT_EQ(a->id.API, "http://127.0.0.1:1");
  EXPECT_EQ(a->id.DeviceID, "");
  EXPECT_EQ(a->id.Token, "");
  EXPECT_EQ(a->id.Address, "");
  // Only what the former service handed out is dropped: device id, token and tunnel address. The
  // private key is the computer's own and stays.
  EXPECT_EQ(a->id.PrivateKey, key);
  EXPECT_EQ(a->st.Session, "");
  // The email outlives the session it belonged to; the session alone is emptied, in memory and in
  // the file.
  EXPECT_EQ(a->st.Email, "a@b.c");
  EXPECT_EQ(LoadState(a->opts.Paths.State).Session, "");
  EXPECT_EQ(a->api->Token(), "");
  // Reads the identity file again, to show that the drop was written and not just made in memory;
  // otherwise the former token would be back at the next start.
  auto saved = device::LoadOrCreate(a->opts.Paths.Device);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Token, "");
  EXPECT_EQ(saved->API, "http://127.0.0.1:1");
}

TEST_F(AppTest, AFailedIdentitySaveIsLogged) {
  // Counts each place where the text occurs, over the whole log. The log is carried on by the
  // second App, so the count adds up across both.
  auto count = [this] {
    std::string log = LogText();
    int n = 0;
    for (auto at = log.find("save device"); at != std::string::npos; at = log.find("save device", at + 1)) ++n;
    return n;
  };
  auto a = Make();
  // A folder where the save writes its temporary copy: every save fails.
  fs::create_directories(a->opts.Paths.Device + ".tmp/x");
  a->Logout();
  EXPECT_EQ(count(), 1);
  a->Shutdown();
  // Destroys the first App before the next is built. Assigning straight to a would build the new
  // one while the old one still lived.
  a.reset();
  a = Make(TestOptions(dir.Path(), "http://127.0.0.1:1", sys));  // another service address drops the registration
  // Two in total: one from the Logout of the first App, one from the start of the second, which
  // has to save the dropped registration.
  EXPECT_EQ(count(), 2);
  EXPECT_THAT(LogText(), HasSubstr("device.json.tmp"));
}

TEST_F(AppTest, AnUnreadableIdentityIsTheOnlyFailure) {
  fs::create_directories(dir.Path());
  std::ofstream(dir.Path() + "/device.json") << "not json";
  // Calls New directly, because Make would count the refused start as a test failure. The broken
  // file is not replaced by a new identity: the start fails with the cause named.
  auto a = App::New(TestOptions(dir.Path(), svc->URL(), sys));
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Text(), HasSubstr("device identity: "));
}

TEST_F(AppTest, SettingsOperationsSaveAndLog) {
  auto a = Make();
  EXPECT_EQ(a->Mode(), "install");
  a->SetSlowUpdates(false);
  a->SetWiFiGame(false);
  a->SetWholeGames(false);
  a->SetLastGame("cs2");
  a->SetRegion("cs2", "eu-north");
  a->SetRegion("dota2", "eu-central");
  Settings s = LoadState(a->opts.Paths.State).Set;
  EXPECT_FALSE(s.SlowUpdates);
  EXPECT_FALSE(s.WiFiGame);
  // The stored flag is the reverse of the setter's argument: SetWholeGames(false) is kept as
  // NoWhole = true, and wholeOK then answers false.
  EXPECT_TRUE(s.NoWhole);
  EXPECT_FALSE(a->wholeOK());
  EXPECT_EQ(s.LastGame, "cs2");
  EXPECT_EQ(s.Regions.size(), 2u);
  // An empty region and "auto" mean the same: both take the game's entry out of the map. With both
  // games gone the file does not even hold the "regions" key.
  a->SetRegion("cs2", "");
  a->SetRegion("dota2", "auto");
  auto text = device::ReadFile(a->opts.Paths.State);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("regions")));
  EXPECT_EQ(a->GetSettings(), LoadState(a->opts.Paths.State).Set);
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("msg=setting slow_updates=false"));
  EXPECT_THAT(log, HasSubstr("msg=setting wifi_game=false"));
  EXPECT_THAT(log, HasSubstr("msg=setting whole_games=false"));
}

// What the page sends cannot grow the state file past what loads back: ids
// longer than real ones and regions for more games than the bound are
// refused through the page's error form and change nothing.
TEST_F(AppTest, SettingsRefuseWhatCouldNotBeLoadedBack) {
  auto a = Make();
  // Reduces a result to one word for comparing: empty for success, the code of a page error, or
  // the full text of any other error, which then shows up in the failure message.
  auto code = [](const Result<void>& r) {
    if (r) return std::string();
    const UIError* ui = FindUI(r.error());
    return ui ? ui->Code : r.error().Text();
  };
  EXPECT_EQ(code(a->SetRegion(std::string(1200000, 'g'), "eu-north")), "unknown_game");
  EXPECT_EQ(code(a->SetRegion("cs2", std::string(kMaxIDBytes + 1, 'r'))), "bad_region");
  EXPECT_EQ(code(a->SetLastGame(std::string(kMaxIDBytes + 1, 'g'))), "unknown_game");
  // Fills the map exactly to its bound, with a different game each time, so that the next new game
  // is the first one over it.
  for (std::size_t i = 0; i < kMaxFixedRegions; ++i) ASSERT_EQ(code(a->SetRegion(Cat("g", i), "eu-north")), "");
  EXPECT_EQ(code(a->SetRegion("one-more", "eu-north")), "too_many");
  EXPECT_EQ(code(a->SetRegion("g7", "eu-central")), "");  // a game that has one already
  // "auto" adds no entry, so it is accepted even with the map full, just as a change for a game
  // already counted is.
  EXPECT_EQ(code(a->SetRegion("one-more", "auto")), "");
  Settings s = LoadState(a->opts.Paths.State).Set;
  EXPECT_EQ(s.Regions.size(), kMaxFixedRegions);
  EXPECT_EQ(s.Regions["g7"], "eu-central");
  EXPECT_TRUE(s.LastGame.empty());
  EXPECT_EQ(s, a->GetSettings());
}

// A setting the state file does not take is not made: the page's call is
// refused with "not_saved" and the settings stay as the file has them.
TEST_F(AppTest, ASettingTheFileDoesNotTakeIsRefused) {
  auto a = Make();
  // Set while saving still works, so that the last call of the table, "auto" for dota2, has an
  // entry it could wrongly remove.
  ASSERT_TRUE(a->SetRegion("dota2", "eu-north"));
  const Settings before = a->GetSettings();
  // A folder with something in it takes the name of the save's temporary copy, so from here on
  // every save of the state fails.
  fs::create_directories(a->opts.Paths.State + ".tmp/x");
  // Goes through the operation table as the page does: a JSON array of arguments in, and a
  // rejection as "code|message" out.
  OperationTable table;
  AddSettingsOperations(table, *a);
  const std::pair<const char*, const char*> calls[] = {
      {"SetSlowUpdates", "[false]"},         {"SetWiFiGame", "[false]"},
      {"SetWholeGames", "[false]"},          {"SetLastGame", R"(["cs2"])"},
      {"SetRegion", R"(["cs2","eu-north"])"}, {"SetRegion", R"(["dota2","auto"])"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(Cat(name, args));
    auto r = (*table.Find(name))(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("not_saved|Изменение не сохранилось")) << r.error();
    // Compared after each call, not once at the end, so that a change which slipped through is
    // reported under the call that made it.
    EXPECT_EQ(a->GetSettings(), before);
  }
  EXPECT_EQ(LoadState(a->opts.Paths.State).Set, before);
  EXPECT_THAT(LogText(), HasSubstr("msg=\"save state\""));
  // The "setting" line is written only for a change that was kept, so a refused one must not
  // appear in the log as made.
  EXPECT_THAT(LogText(), Not(HasSubstr("msg=setting")));
}

// A state file that loads but holds more than the page could have put into
// it (written compact, so that it passes the loader's bound) is cut to the
// bounds with a warning, and later changes are saved again.
TEST_F(AppTest, AStateOverItsBoundsIsCutAndSavesAgain) {
  State big;
  for (int i = 0; i < 9000; ++i)
    big.Set.Main.push_back(MainEntry{.ID = Cat("proc-program-", i, ".exe"), .On = true, .Route = "ams",
                                     .Name = Cat("Program ", i), .Exe = Cat("program-", i, ".exe")});
  std::string text = ToJSON(big);
  ASSERT_LT(text.size(), kMaxStateFile);
  // The two sizes lie on either side of the bound: the compact text still loads, but the same
  // state written the App's own way would be too large to save. Without the cut, every later
  // change would be refused.
  ASSERT_GT(EncodeState(big).size(), kMaxStateFile);
  fs::create_directories(dir.Path());
  ASSERT_TRUE(device::WriteFileDurably(dir.Path() + "/state.json", text));
  auto a = Make();
  EXPECT_EQ(a->GetSettings().Main.size(), kMaxMainEntries);
  // 9000 entries went in and 8800 were dropped, which leaves the 200 that kMaxMainEntries allows.
  EXPECT_THAT(LogText(), HasSubstr("level=WARN msg=\"state: dropped what is over its bounds\" main=8800"));
  ASSERT_TRUE(a->SetSlowUpdates(false));
  State saved = LoadState(a->opts.Paths.State);
  EXPECT_FALSE(saved.Set.SlowUpdates);
  EXPECT_EQ(saved.Set.Main.size(), kMaxMainEntries);
}

TEST_F(AppTest, RegionChangesReachTheGameHints) {
  auto o = TestOptions(dir.Path(), svc->URL(), sys);
  std::vector<std::string> calls;
  // Returns an empty text, which by the hook's contract means that the game's files do not hold
  // the region now.
  o.env.hooks.applyGameHint = [&](App&, const std::string& g, const std::string& r) {
    calls.push_back(g + "=" + r);
    return std::string();
  };
  o.env.hooks.restoreGameHints = [&](App&, const std::string& g) { calls.push_back("restore " + g); };
  auto a = Make(o);
  a->SetRegion("cs2", "eu-north");
  a->SetRegion("cs2", "auto");
  // A fixed region is written into the game's files, while going back to "auto" puts the files
  // back instead of writing "auto" into them.
  EXPECT_EQ(calls, (std::vector<std::string>{"cs2=eu-north", "restore cs2"}));
}

TEST_F(AppTest, OpenDocument) {
  auto a = Make();
  // No browse function is set yet, so even a known document is refused, with an error of its own
  // that differs from the one for an unknown name.
  auto r = a->OpenDocument("privacy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "error|Браузер недоступен");
  std::string opened;
  a->browse = [&](const std::string& u) { opened = u; };
  ASSERT_TRUE(a->OpenDocument("privacy"));
  EXPECT_EQ(opened, std::string(kWebSite) + "privacy/");
  // The name becomes part of a web address, so a name that is not a known document is refused
  // instead of being appended.
  r = a->OpenDocument("../etc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "error|Такого документа нет");
}

TEST_F(AppTest, StartUndoesWhatAPreviousRunLeft) {
  {
    State s;
    s.Slowed = {"DOMaxBackgroundDownloadBandwidth", "SomethingElse"};
    s.Priority = true;
    // "fixed" has a region chosen by the user, so its hint must stay in place. "auto1" has no
    // entry here, which counts as automatic.
    s.Set.Regions = {{"fixed", "eu"}};
    // "auto1" is listed twice on purpose: the repair walks the list entry by entry, so the hook is
    // called twice for it and skipped for "fixed".
    s.Hints = {{"auto1", "/a", "", "x"}, {"fixed", "/b", "", "y"}, {"auto1", "/c", "", "z"}};
    ASSERT_TRUE(SaveState(s, dir.Path() + "/state.json"));
  }
  sys->policy.values = {{"DOMaxBackgroundDownloadBandwidth", 256}, {"SomethingElse", 1}};
  auto o = TestOptions(dir.Path(), svc->URL(), sys);
  std::vector<std::string> restored;
  std::promise<void> cleared;
  // A restore that throws (a game's file it could not take in, say) ends
  // neither the start nor the other restores.
  o.env.hooks.restoreGameHints = [&](App&, const std::string& g) {
    restored.push_back(g);
    // Only the first call throws. The second "auto1" in the list shows that the loop went on after
    // the exception was caught and logged.
    if (restored.size() == 1) throw std::bad_alloc();
  };
  o.env.hooks.clearGamePriority = [&](App&, const Context&) -> Result<void> {
    cleared.set_value();
    return Ok();
  };
  auto a = Make(o);
  // The priority hook runs on a thread of the App's own, so its call has to be waited for. This
  // proves only that the hook was reached, not that the flag is saved yet.
  cleared.get_future().wait();
  EXPECT_EQ(restored, (std::vector<std::string>{"auto1", "auto1"}));
  EXPECT_THAT(LogText(), HasSubstr("game setting: put back"));
  // Only values of its own table go; others stay whatever the list says.
  EXPECT_EQ(sys->policy.values, (std::map<std::string, std::uint32_t>{{"SomethingElse", 1}}));
  // Joins the App's threads. The clean-up thread clears Priority and saves after its hook returns,
  // so reading the state file before this could still find the flag set.
  a->Shutdown();
  State s = LoadState(dir.Path() + "/state.json");
  EXPECT_TRUE(s.Slowed.empty());
  EXPECT_FALSE(s.Priority);
}

TEST_F(AppTest, ASecondCopyLeavesTheRunningCopysSessionAlone) {
  auto first = Make("app");
  ASSERT_TRUE(fs::exists(dir.Path() + "/logs/running.json"));
  {
    // Leaves in the shared state file just what a start would repair, while the first App is still
    // running.
    std::lock_guard lk(first->mu);
    first->st.Slowed = {"DOMaxBackgroundDownloadBandwidth"};
    first->st.Priority = true;
    first->saveState();
  }
  sys->policy.values = {{"DOMaxBackgroundDownloadBandwidth", 256}};
  auto sys2 = std::make_shared<FakeSystem>();
  sys2->pid = 5000;
  // Makes the second system report the first copy's process as running, so the run mark names a
  // live process and the second start has to leave everything alone.
  sys2->running = {sys->pid};
  // The second copy gets its own policy values, so a repair made by it would show as a missing
  // value in sys2.
  sys2->policy.values = sys->policy.values;
  auto o = TestOptions(dir.Path(), svc->URL(), sys2, "app");
  bool priority = false;
  o.env.hooks.clearGamePriority = [&](App&, const Context&) -> Result<void> {
    priority = true;
    return Ok();
  };
  const std::string mark = *device::ReadFile(dir.Path() + "/logs/running.json");
  auto second = Make(o);
  // Also joins whatever the second App started, so the flag read next cannot change any more.
  second->Shutdown();
  EXPECT_FALSE(priority);
  EXPECT_EQ(sys2->policy.values.size(), 1u);
  EXPECT_EQ(LoadState(dir.Path() + "/state.json").Slowed.size(), 1u);
  // Neither the start nor the end of the second copy may rewrite or remove the mark: it belongs to
  // the first, whose own Shutdown removes it below.
  EXPECT_EQ(*device::ReadFile(dir.Path() + "/logs/running.json"), mark);
  first->Shutdown();
  EXPECT_FALSE(fs::exists(dir.Path() + "/logs/running.json"));
}

// The program whose end the next test watches runs as a process of its own
// (testutil::StartCase): its session watch is once per process.
constexpr const char* kEndChild = "VELMO_TEST_SESSION_END";  // who sends the SIGTERM
constexpr const char* kEndDir = "VELMO_TEST_SESSION_END_DIR";
constexpr const char* kEndURL = "VELMO_TEST_SESSION_END_URL";

// Runs only when started by the test below.
TEST(SessionEnd, DISABLED_Program) {
  const char* who = std::getenv(kEndChild);
  const char* folder = std::getenv(kEndDir);
  const char* url = std::getenv(kEndURL);
  // Without all three variables the case skips itself, so a run that includes disabled tests does
  // not send itself a SIGTERM.
  if (!who || !folder || !url) GTEST_SKIP() << "started by AppTest.TheEndOfTheUserSessionIsMarkedBeforeTheProgramGoes";
  auto o = TestOptions(folder, url, std::make_shared<FakeSystem>(), "app");
  o.env.watchSessionEnd = true;
  auto a = App::New(o);
  // Status 3 tells a failed start apart from the expected end by SIGTERM, which the parent sees as
  // 128 + 15 = 143.
  if (!a) ::_exit(3);
  // With "manager", this process stands in for the service manager.
  if (std::string(who) == "manager") SetSessionEndSenders([](std::int64_t sender) { return sender == ::getpid(); });
  ::kill(::getpid(), SIGTERM);
  // pause returns whenever a signal handler has run, hence the loop: only the signal itself ends
  // this process, never a return from the test.
  for (;;) ::pause();
}

TEST_F(AppTest, TheEndOfTheUserSessionIsMarkedBeforeTheProgramGoes) {
  // The program's end status: 128 + the signal that ended it.
  auto run = [&](const std::string& who) -> int {
    // No system bus: the watch of the login manager fails, the SIGTERM watch holds.
    auto p = testutil::StartCase("SessionEnd.DISABLED_Program", {Cat(kEndChild, "=", who), Cat(kEndDir, "=", dir.Path()),
                                                                 Cat(kEndURL, "=", svc->URL()),
                                                                 Cat("DBUS_SYSTEM_BUS_ADDRESS=unix:path=", dir.Path(), "/no-bus")});
    EXPECT_TRUE(p) << p.error().Text();
    // The lambda returns a value, so the ASSERT macros cannot be used in it. -1 stands for "no
    // status" and can never equal the expected 143.
    if (!p) return -1;
    auto st = (*p)->Wait(std::chrono::seconds(60));
    EXPECT_TRUE(st) << st.error().Text() << "\n" << (*p)->Output();
    return st ? *st : -1;
  };
  // The program still dies of the signal after writing its mark; a watch that swallowed the
  // SIGTERM would leave the child waiting until the time-out.
  EXPECT_EQ(run("manager"), 128 + SIGTERM);
  auto m = ReadMark(dir.Path() + "/logs/running.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Ended, "shutdown");
  // The lines name what this system does, not Windows.
  EXPECT_THAT(LogText(), HasSubstr("msg=\"the login session ends, Velmo goes with it\" how=shutdown"));
  // Without a bus the start is a normal one: one line at info level says what the watch will not do.
  EXPECT_THAT(LogText(), HasSubstr("level=INFO msg=\"no login manager on this system: Velmo will not tell a sign-out"));
  EXPECT_THAT(LogText(), Not(HasSubstr("level=WARN")));
  EXPECT_THAT(LogText(), Not(HasSubstr("Windows")));
  // The next start calls it a restart with the system and has nothing to show.
  auto next = Make("app");
  ASSERT_TRUE(next->run->Previous());
  EXPECT_EQ(next->run->Previous()->Kind, "restart");
  EXPECT_EQ(next->run->Previous()->How, "shutdown");
  EXPECT_FALSE(next->LastExit());
  // Removes this App's run mark, so the second child starts without an earlier end on record.
  next->Shutdown();

  // A SIGTERM from anyone else is a kill: nothing is marked.
  EXPECT_EQ(run("other"), 128 + SIGTERM);
  m = ReadMark(dir.Path() + "/logs/running.json");
  ASSERT_TRUE(m);
  // The mark is still there but names no end. The next start takes that for a kill and, unlike
  // after a restart, has something to show the page.
  EXPECT_EQ(m->Ended, "");
  auto after = Make("app");
  ASSERT_TRUE(after->LastExit());
  EXPECT_EQ(after->LastExit()->Kind, "killed");
}

// ---- apiFail against the fake service ----

TEST_F(AppTest, ApiFailClassifiesFailures) {
  auto a = Make();
  struct Case {
    Answer answer;
    std::string want;
  };
  // Known codes get a fixed text, so "boom" and "x" never reach the page. For 429 an empty message
  // gets a default, a Russian one passes as it is, and "slow down" gets the label in front. "Ёё"
  // is labelled too; both letters lie outside the Unicode run from А to я. An answer that is not
  // JSON gives the code "http_" plus the status, with the body as its message.
  const std::vector<Case> cases = {
      {ErrorAnswer(500, "internal", "boom"), "internal|Ошибка на сервере Velmo. Мы уже видим её в журнале, попробуйте ещё раз"},
      {ErrorAnswer(503, "no_route", "x"),
       "no_route|Сейчас нет свободного маршрута до этого региона. Попробуйте другой регион или повторите через минуту"},
      {ErrorAnswer(401, "unknown_device", "who?"), "unknown_device|Вход устарел, войдите снова"},
      {ErrorAnswer(401, "unauthorized", ""), "unauthorized|Вход устарел, войдите снова"},
      {ErrorAnswer(429, "too_many_requests", ""), "too_many_requests|Слишком много попыток, попробуйте позже"},
      {ErrorAnswer(429, "too_many_requests", "Подождите минуту"), "too_many_requests|Подождите минуту"},
      {ErrorAnswer(429, "too_many_requests", "slow down"), "too_many_requests|Вход: slow down"},
      {ErrorAnswer(400, "bad_code", "Ёё"), "bad_code|Вход: Ёё"},
      {ErrorAnswer(400, "bad_code", ""), "bad_code|Вход: "},
      {Answer{.status = 502, .body = "gateway", .content_type = "text/plain"}, "http_502|Вход: gateway"},
  };
  for (const auto& c : cases) {
    svc->Script("GET", "/v1/edges", c.answer);
    // Which request fails does not matter; the edge list merely carries the scripted answer into
    // an error of the client's own making.
    auto r = a->api->Edges(*Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(a->apiFail(r.error(), "Вход").Text(), c.want);
  }
  // A page error passes unchanged.
  EXPECT_EQ(a->apiFail(UIFail("busy", "Занято"), "Вход").Text(), "busy|Занято");

  // Bad JSON: the label and the decoding error, at error level.
  svc->Script("GET", "/v1/edges", Answer{.status = 200, .body = "{not json"});
  auto bad = a->api->Edges(*Context::Background());
  ASSERT_FALSE(bad);
  std::string t = a->apiFail(bad.error(), "Список").Text();
  EXPECT_EQ(t, "error|Список: " + bad.error().Text());
  EXPECT_THAT(LogText(), HasSubstr("level=ERROR msg=Список"));

  // A time-out of the caller's deadline.
  svc->Script("GET", "/v1/edges", Answer{.status = 200, .body = "[]", .delay = std::chrono::seconds(2)});
  // The deadline of 100 ms passes long before the answer, which is held back for 2 s, so the
  // client's error is the caller's time-out and not a bad reply.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto slow = a->api->Edges(*ctx);
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_EQ(a->apiFail(slow.error(), "Сеть").Text(), std::string("offline|") + kOfflineMsg);

  // A refused connection.
  apiclient::Client dead("http://127.0.0.1:1", "", apiclient::ClientOptions{.fallback_dns = {}});
  auto refused = dead.Edges(*Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(a->apiFail(refused.error(), "Сеть").Text(), std::string("offline|") + kOfflineMsg);
  // An unreachable service is logged as a warning, while the undecodable answer above was logged
  // as an error.
  EXPECT_THAT(LogText(), HasSubstr("level=WARN msg=Сеть"));
}

// ---- shutdown ----

struct FakeLive : LiveSession {
  // Borrowed from the test: the session appends to the list and does not own it.
  std::vector<std::string>* calls;
  explicit FakeLive(std::vector<std::string>* c) : calls(c) {}
  std::string Game() const override { return "cs2"; }
  RawJSON StartViewJSON() const override { return RawJSON{R"({"game":"cs2"})"}; }
  Stopped Stop(Duration d) override {
    // The cast cuts off fractions, so a wait of 4.99 s is recorded as "stop 4s".
    calls->push_back(Cat("stop ", std::chrono::duration_cast<std::chrono::seconds>(d).count(), "s"));
    // A match in the result is what makes Shutdown send a report; without one the step would be
    // left out.
    apitypes::MatchReport m;
    m.Game = "cs2";
    return Stopped{RawJSON{R"({"summary":1})"}, m};
  }
};

TEST_F(AppTest, ShutdownStepsInOrder) {
  auto o = TestOptions(dir.Path(), svc->URL(), sys, "app");
  std::vector<std::string> calls;
  // Takes mu itself. The mutex is not recursive, so Shutdown must not hold it while it calls the
  // hook.
  o.env.hooks.mainShutdown = [&](App& a) {
    calls.push_back("main off");
    std::lock_guard lk(a.mu);  // mu is free here
  };
  o.env.hooks.rememberLast = [&](App&, LiveSession& s, const RawJSON& sum) {
    calls.push_back("remember " + s.Game() + " " + sum.text);
  };
  svc->Handle("POST", "/v1/matches", [&](const fakeservice::Request& r) {
    calls.push_back("match " + r.body.substr(0, 40));
    return Answer{.status = 204};
  });
  auto a = Make(o);
  ASSERT_TRUE(fs::exists(dir.Path() + "/logs/running.json"));
  {
    std::lock_guard lk(a->mu);
    a->live = std::make_shared<FakeLive>(&calls);
  }
  a->Shutdown();
  // An ASSERT, because the checks below index the list and would read past its end if a step were
  // missing.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "main off");
  // The rest of the close's 5 s budget, nearly all of it.
  EXPECT_THAT(calls[1], ::testing::AnyOf("stop 4s", "stop 5s"));
  EXPECT_EQ(calls[2], R"(remember cs2 {"summary":1})");
  EXPECT_THAT(calls[3], HasSubstr("match"));
  EXPECT_EQ(a->live, nullptr);
  EXPECT_FALSE(fs::exists(dir.Path() + "/logs/running.json"));
  std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("msg=\"Velmo closed\""));
  // The sink is closed: later lines reach only the ring.
  a->log.Info("after the end");
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("after the end")));
  EXPECT_THAT(a->sink->Tail(), HasSubstr("after the end"));
}

TEST_F(AppTest, AFailedMatchReportIsLoggedOnce) {
  auto o = TestOptions(dir.Path(), svc->URL(), sys);
  auto a = Make(o);
  std::vector<std::string> calls;
  a->live = std::make_shared<FakeLive>(&calls);
  // A server error could invite a retry, but the window is closing: the report gets a single try.
  svc->Script("POST", "/v1/matches", ErrorAnswer(500, "internal", "x"));
  a->Shutdown();
  int n = 0;
  // The comparison adds 1 for each request to the match address, so other requests to the service
  // do not count.
  for (const auto& r : svc->Requests()) n += r.path == "/v1/matches";
  EXPECT_EQ(n, 1);
  EXPECT_THAT(LogText(), HasSubstr("level=INFO msg=\"match report\" error="));
}

}  // namespace
}  // namespace velmo::desktop
