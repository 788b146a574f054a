/*
 * Tests the page's operations from three sides: the table's order and completeness, the list of
 * names against the page's own scripts, and the answers the operations give. The fixture builds a
 * real App over a fake service, a fake system and a temporary folder, and its Call looks up an
 * operation by name and passes it JSON text as the page would. The tests of the check itself use a
 * bare OperationTable with dummy calls. Within one fixture test the calls share the App's state,
 * so their order matters.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/install/installer.h"
#include "desktop/core/operations.h"
#include "desktop/core/osname.h"
#include "desktop/core/testutil.h"
#include "fakeservice/account.h"
#include "fakeservice/catalogue.h"

namespace velmo::desktop {
namespace {

using testutil::FakeSystem;
using testutil::TempDir;
using testutil::TestOptions;

// The installer over folders of the test.
OperationParts TestParts(const std::string& dir) {
  // The install paths all lie under dir, so the installer's default folder, menu entry and record
  // stay inside the test's temporary folder.
  LinuxInstallPaths p;
  p.DefaultDir = dir + "/opt/Velmo";
  p.MenuDir = dir + "/menu";
  p.Record = dir + "/install.json";
  p.OwnExe = dir + "/velmo-setup";
  OperationParts parts;
  parts.install.installer = std::make_shared<Installer>(NewLinuxInstallSystem(p));
  return parts;
}

// Members are built in the order written and destroyed in reverse, and this order is needed: the
// App takes the service's URL, and the operations are registered over the App, which must outlive
// them.
struct OpsTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<fakeservice::FakeService> svc = std::move(*fakeservice::FakeService::Start());
  fakeservice::AccountService acc{*svc};
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::unique_ptr<App> app = std::move(*App::New(TestOptions(dir.Path(), svc->URL(), sys)));
  Result<std::vector<Operation>> made = Operations(*app, TestParts(dir.Path()));
  // Left empty when the table was refused, so a test that uses Call fails with the missing name
  // instead of reading an absent result.
  std::vector<Operation> ops = made ? *made : std::vector<Operation>{};

  std::expected<std::string, std::string> Call(const std::string& name, const std::string& args) {
    for (auto& op : ops)
      if (op.name == name) return op.call(args);
    // ADD_FAILURE marks the test as failed but lets it go on, so a value still has to be returned.
    ADD_FAILURE() << "no operation " << name;
    return std::unexpected(std::string("missing"));
  }
};

// Checks the order as well as the content, since the two vectors are compared element by element.
TEST_F(OpsTest, TheTableHoldsEveryOperationOnceInThePagesOrder) {
  ASSERT_TRUE(made) << made.error().Text();
  std::vector<std::string> names;
  for (const auto& op : ops) {
    names.push_back(op.name);
    EXPECT_TRUE(op.call) << op.name;
  }
  EXPECT_EQ(names, std::vector<std::string>(kPageOperations.begin(), kPageOperations.end()));
}

// The names the page passes to call() and set() of frontend/js/api.js,
// wherever in the page's scripts they are written.
std::set<std::string> PageCalls(const std::filesystem::path& js) {
  std::set<std::string> names;
  // The first argument, up to its comma: a quoted name or a choice of them.
  const std::regex callRe(R"((^|[^.\w$])(call|set)\(([^,)]*))");
  const std::regex nameRe(R"(['"]([A-Za-z]+)['"])");
  for (const auto& e : std::filesystem::recursive_directory_iterator(js)) {
    if (!e.is_regular_file() || e.path().extension() != ".js") continue;
    if (e.path().parent_path().filename() == "sample") continue;  // the page's own stand-in for the program
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // The character before the name may not be a dot, a dollar sign or part of a word, so method
    // calls such as map.set( or fn.call( are not taken for calls of the page.
    for (std::sregex_iterator it(s.begin(), s.end(), callRe), end; it != end; ++it) {
      // The third group is the whole first argument. From call(on ? 'Start' : 'Stop', x) it holds
      // the choice up to the comma, and the inner loop takes both quoted names from it.
      const std::string first = (*it)[3];
      for (std::sregex_iterator n(first.begin(), first.end(), nameRe); n != end; ++n) names.insert((*n)[1]);
    }
  }
  return names;
}

TEST(PageOperations, TheListIsWhatThePageCalls) {
  const std::filesystem::path js = std::filesystem::path(VELMO_SOURCE) / "frontend" / "js";
  if (!std::filesystem::exists(js / "api.js")) GTEST_SKIP() << "no page in this checkout: " << js;
  const std::set<std::string> page = PageCalls(js);
  const std::set<std::string> table(kPageOperations.begin(), kPageOperations.end());
  // The set drops repeats, so it is smaller than the array when a name is listed twice.
  EXPECT_EQ(table.size(), kPageOperations.size()) << "a name is listed twice";
  std::vector<std::string> notServed, notCalled;
  // set_difference needs sorted ranges, which std::set gives. Running it both ways tells a name
  // the page calls in vain from one that is listed for nothing.
  std::ranges::set_difference(page, table, std::back_inserter(notServed));
  std::ranges::set_difference(table, page, std::back_inserter(notCalled));
  EXPECT_THAT(notServed, ::testing::IsEmpty()) << "the page calls these, the table lacks them";
  EXPECT_THAT(notCalled, ::testing::IsEmpty()) << "the table lists these, the page never calls them";
}

TEST(PageOperations, TheCheckRefusesABrokenTable) {
  auto answer = [](std::string_view) -> std::expected<std::string, std::string> { return "null"; };
  struct Case {
    const char* what;
    // Edits a full, correct set of registrations, so each case breaks just the one thing it is
    // about.
    std::function<void(std::vector<std::pair<std::string, bool>>&)> change;  // names, each with or without a call
    std::string want;                                                        // in the error; "" for none
  };
  const std::vector<Case> cases = {
      {"complete, in another order", [](auto& v) { std::reverse(v.begin(), v.end()); }, ""},
      {"one missing", [](auto& v) { std::erase_if(v, [](auto& e) { return e.first == "Live"; }); }, "missing: Live"},
      {"two missing",
       [](auto& v) { std::erase_if(v, [](auto& e) { return e.first == "Version" || e.first == "Install"; }); },
       "missing: Version Install"},
      {"registered twice", [](auto& v) { v.push_back({"Stop", true}); }, "registered twice: Stop"},
      {"without a call", [](auto& v) { v[3].second = false; }, "registered without a call: SetSlowUpdates"},
      {"not called by the page", [](auto& v) { v.push_back({"Lives", true}); }, "not called by the page: Lives"},
  };
  // Missing names are reported in the order of kPageOperations, hence "Version Install". Index 3
  // in the case without a call is SetSlowUpdates, counting from Version at 0. "Lives" shows that
  // names are compared whole: it is refused although "Live" is listed.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> regs;
    for (auto n : kPageOperations) regs.push_back({std::string(n), true});
    c.change(regs);
    OperationTable t;
    // A default-made OperationFn is empty, which is what Check reports as registered without a
    // call.
    for (const auto& [name, withCall] : regs) t.Add(name, withCall ? OperationFn(answer) : OperationFn());
    auto r = t.Check(kPageOperations);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      ASSERT_EQ(r->size(), kPageOperations.size()) << c.what;
      // The registrations were reversed, yet the result must follow kPageOperations, not the order
      // of Add.
      for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i].name, kPageOperations[i]) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Code(), Errc::Invalid) << c.what;
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(c.want)) << c.what;
  }
}

// Goes through Operations rather than Check alone, so it also covers the log record written on
// failure.
TEST(PageOperations, AnIncompleteTableStopsTheStartAndIsLogged) {
  TempDir dir;
  auto svc = std::move(*fakeservice::FakeService::Start());
  auto app = std::move(*App::New(TestOptions(dir.Path(), svc->URL(), std::make_shared<FakeSystem>())));
  // Without an installer the install operations are not registered.
  auto r = Operations(*app, OperationParts{});
  ASSERT_FALSE(r);
  // The four names stand next to each other in kPageOperations, so the error gives them in this
  // same order.
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("missing: InstallInfo ChooseInstallDir Install LaunchInstalled"));
  app->Shutdown();
  std::ifstream in(app->opts.Paths.Log);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), ::testing::HasSubstr("page operations"));
  EXPECT_THAT(log.str(), ::testing::HasSubstr("missing: InstallInfo"));
}

// One long run over a single App: settings first, then calls while signed out, then sign-in, a
// report and sign-out, and last the other areas. Moving a step can change what later ones expect.
TEST_F(OpsTest, ArgumentsResultsAndRejections) {
  EXPECT_EQ(Call("Version", "[]"), "\"1.13.1\"");
  // Empty text counts as an empty argument list, the same as "[]".
  EXPECT_EQ(Call("Mode", ""), "\"install\"");
  EXPECT_EQ(Call("Settings", "[]"), R"({"slow_updates":true,"wifi_game":true})");
  EXPECT_EQ(Call("SetSlowUpdates", "[false]"), "null");
  EXPECT_FALSE(app->GetSettings().SlowUpdates);
  EXPECT_EQ(Call("SetSlowUpdates", "[]"), "null");  // a missing argument is false
  EXPECT_EQ(Call("SetRegion", R"(["cs2","eu-north"])"), "null");
  EXPECT_EQ(app->GetSettings().Regions.at("cs2"), "eu-north");
  EXPECT_EQ(Call("SetRegion", R"(["cs2"])"), "null");  // missing region: automatic
  EXPECT_TRUE(app->GetSettings().Regions.empty());
  // An overlong unknown id is refused with a short fixed text that does not repeat it, and no
  // region is stored.
  EXPECT_EQ(Call("SetRegion", Cat(R"([")", std::string(200000, 'g'), R"(","eu-north"])")),
            std::unexpected(std::string("unknown_game|Такой игры нет")));
  EXPECT_TRUE(app->GetSettings().Regions.empty());

  // Text where a flag is wanted; only the code before the bar is checked here, not the wording.
  auto wrong = Call("SetWiFiGame", R"(["yes"])");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("error|"));
  // Valid JSON, but an object and not an array, so it is refused as an argument list.
  auto notArray = Call("SetLastGame", R"({"a":1})");
  ASSERT_FALSE(notArray);
  EXPECT_TRUE(notArray.error().starts_with("error|"));

  EXPECT_EQ(Call("OpenDocument", R"(["nope"])"), std::unexpected(std::string("error|Такого документа нет")));
  EXPECT_EQ(Call("Account", "[]"), "null");
  EXPECT_EQ(Call("LastExit", "[]"), "null");
  // Still signed out at this point, so even a made-up device id gets the unauthorized answer.
  EXPECT_EQ(Call("RemoveDevice", R"(["x"])"), std::unexpected(std::string("unauthorized|Войдите снова")));
  ASSERT_EQ(Call("RequestCode", R"(["a@b.c"])"), "null");
  // The code is read from the fake account service, which is why RequestCode for the same address
  // comes first.
  auto login = Call("Login", Cat(R"(["a@b.c",")", acc.CodeFor("a@b.c"), R"("])"));
  ASSERT_TRUE(login) << login.error();
  EXPECT_THAT(*login, ::testing::HasSubstr(R"("email":"a@b.c","via":"mail","devices":[{"id":"dev-)"));
  EXPECT_THAT(*login, ::testing::HasSubstr(R"("me":true)"));
  // The account names the system this computer runs for the page.
  EXPECT_THAT(*login, ::testing::EndsWith(Cat(R"(],"os":")", buildOSName(), R"("})")));
  auto report = Call("SendReport", R"(["note"])");
  ASSERT_TRUE(report) << report.error();
  EXPECT_THAT(*report, ::testing::StartsWith("\"report-"));
  // Signing out here sets up the Live and Start checks below, which expect no account.
  EXPECT_EQ(Call("Logout", "[]"), "null");

  // The other areas answer through the same table.
  EXPECT_EQ(Call("MainState", "[]"), R"({"on":false,"split":false,"whole_games":true,"entries":[]})");
  EXPECT_EQ(Call("LearnState", "[]"),
            R"({"state":"","process":"","name":"","kind":"","left":0,"found":[],"exits":[],"nets":0})");
  EXPECT_EQ(Call("InstallInfo", "[]"), Cat(R"({"dir":")", dir.Path(), R"(/opt/Velmo","version":"1.13.1","installed":false})"));
  // The live operations are the App's own: signed out, nothing runs.
  EXPECT_EQ(Call("Live", "[]"),
            R"({"running":false,"state":"","samples":[],"events":[],"edge":"","edge_city":"","exit":"","exit_city":"",)"
            R"("rx_bytes":0,"tx_bytes":0,"failovers":0,"adaptive":false,"apps":[]})");
  EXPECT_EQ(Call("Start", R"(["cs2","auto",[]])").error(), "unauthorized|Войдите в аккаунт");
  // Also signed out, but the wrong type of the third argument is reported instead: arguments are
  // read before the account is asked about. The text counts from 1, so index 2 is "argument 3".
  EXPECT_EQ(Call("Start", R"(["cs2","auto","x"])").error(), "error|argument 3: want a list of texts");
  EXPECT_EQ(Call("Stop", "[]").error(), "not_running|Ускорение не включено");
}

TEST_F(OpsTest, GamesAndRunningAnswerThroughTheCatalogue) {
  // No list yet and the service fails: the page's failure form.
  svc->Script("GET", "/v1/games", fakeservice::ErrorAnswer(500, "internal", "boom"));
  auto failed = Call("Games", "[]");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("internal|")) << failed.error();
  // Without a list of games Running gives an empty array, not the failure that Games gives.
  EXPECT_EQ(Call("Running", "[]"), "[]");

  fakeservice::ServeGames(*svc, R"([
    {"id":"cs2","name":"Counter-Strike 2","processes":{"windows":["cs2.exe"]},"version":1},
    {"id":"dota2","name":"Dota 2","processes":{"windows":["dota2.exe"]},"version":1}])");
  // The upper-case name must still match cs2.exe from the list, and "init" belongs to no game, so
  // only cs2 is expected below. The cast is unchecked and relies on TestOptions supplying a
  // FixedProcs.
  std::static_pointer_cast<testutil::FixedProcs>(app->opts.env.procs)->Set({"CS2.EXE", "init"});
  EXPECT_EQ(Call("SetLastGame", R"(["dota2"])"), "null");

  auto games = Call("Games", "[]");
  ASSERT_TRUE(games) << games.error();
  EXPECT_THAT(*games, ::testing::HasSubstr(R"("id":"cs2")"));
  // The last game comes back inside the Games answer, so SetLastGame has to run before it.
  EXPECT_THAT(*games, ::testing::HasSubstr(R"("last_game":"dota2")"));
  EXPECT_EQ(Call("Running", "[]"), R"(["cs2"])");
}

}  // namespace
}  // namespace velmo::desktop
