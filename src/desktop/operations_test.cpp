#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/operations.h"
#include "desktop/testutil.h"
#include "fakeservice/account.h"
#include "fakeservice/catalogue.h"

namespace velmo::desktop {
namespace {

using testutil::FakeSystem;
using testutil::TempDir;
using testutil::TestOptions;

struct OpsTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<fakeservice::FakeService> svc = std::move(*fakeservice::FakeService::Start());
  fakeservice::AccountService acc{*svc};
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::unique_ptr<App> app = std::move(*App::New(TestOptions(dir.Path(), svc->URL(), sys)));
  std::vector<Operation> ops = Operations(*app);

  std::expected<std::string, std::string> Call(const std::string& name, const std::string& args) {
    for (auto& op : ops)
      if (op.name == name) return op.call(args);
    ADD_FAILURE() << "no operation " << name;
    return std::unexpected(std::string("missing"));
  }
};

TEST_F(OpsTest, TheTableHoldsEveryOperationOnce) {
  const std::vector<std::string> want = {
      "Version", "Mode", "Settings", "SetSlowUpdates", "SetWiFiGame", "SetRegion", "SetLastGame", "OpenDocument",
      "RequestCode", "CodeStatus", "Login", "Logout", "Account", "RemoveDevice", "CheckUpdate", "ApplyUpdate",
      "UpdateStatus", "InstallInfo", "ChooseInstallDir", "Install", "LaunchInstalled", "LastExit", "SendReport",
      "Diagnose", "Games", "Running", "LearnProcesses", "LearnStart", "LearnGame", "LearnState", "LearnCancel",
      "GameServers", "Start", "Stop", "Live", "Network", "Estimate", "MainState", "MainPower", "MainAdd",
      "MainAddFound", "MainRemove", "MainToggle", "MainRoute", "MainCandidates", "SetWholeGames"};
  std::vector<std::string> names;
  for (const auto& op : ops) {
    names.push_back(op.name);
    EXPECT_TRUE(op.call) << op.name;
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(names.size(), 46u);
}

TEST_F(OpsTest, ArgumentsResultsAndRejections) {
  EXPECT_EQ(Call("Version", "[]"), "\"1.13.1\"");
  EXPECT_EQ(Call("Mode", ""), "\"install\"");
  EXPECT_EQ(Call("Settings", "[]"), R"({"slow_updates":true,"wifi_game":true})");
  EXPECT_EQ(Call("SetSlowUpdates", "[false]"), "null");
  EXPECT_FALSE(app->GetSettings().SlowUpdates);
  EXPECT_EQ(Call("SetSlowUpdates", "[]"), "null");  // a missing argument is false
  EXPECT_EQ(Call("SetRegion", R"(["cs2","eu-north"])"), "null");
  EXPECT_EQ(app->GetSettings().Regions.at("cs2"), "eu-north");
  EXPECT_EQ(Call("SetRegion", R"(["cs2"])"), "null");  // missing region: automatic
  EXPECT_TRUE(app->GetSettings().Regions.empty());
  EXPECT_EQ(Call("SetRegion", Cat(R"([")", std::string(200000, 'g'), R"(","eu-north"])")),
            std::unexpected(std::string("unknown_game|Такой игры нет")));
  EXPECT_TRUE(app->GetSettings().Regions.empty());

  auto wrong = Call("SetWiFiGame", R"(["yes"])");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("error|"));
  auto notArray = Call("SetLastGame", R"({"a":1})");
  ASSERT_FALSE(notArray);
  EXPECT_TRUE(notArray.error().starts_with("error|"));

  EXPECT_EQ(Call("OpenDocument", R"(["nope"])"), std::unexpected(std::string("error|Такого документа нет")));
  EXPECT_EQ(Call("Account", "[]"), "null");
  EXPECT_EQ(Call("LastExit", "[]"), "null");
  EXPECT_EQ(Call("RemoveDevice", R"(["x"])"), std::unexpected(std::string("unauthorized|Войдите снова")));
  ASSERT_EQ(Call("RequestCode", R"(["a@b.c"])"), "null");
  auto login = Call("Login", Cat(R"(["a@b.c",")", acc.CodeFor("a@b.c"), R"("])"));
  ASSERT_TRUE(login) << login.error();
  EXPECT_THAT(*login, ::testing::HasSubstr(R"("email":"a@b.c","via":"mail","devices":[{"id":"dev-)"));
  EXPECT_THAT(*login, ::testing::HasSubstr(R"("me":true)"));
  auto report = Call("SendReport", R"(["note"])");
  ASSERT_TRUE(report) << report.error();
  EXPECT_THAT(*report, ::testing::StartsWith("\"report-"));
  EXPECT_EQ(Call("Logout", "[]"), "null");

  for (const char* later : {"MainState", "LearnState", "CheckUpdate", "Install"}) {
    auto r = Call(later, "[]");
    ASSERT_FALSE(r) << later;
    EXPECT_TRUE(r.error().starts_with("error|")) << r.error();
  }
  // The live operations are the App's own: signed out, nothing runs.
  EXPECT_EQ(Call("Live", "[]"),
            R"({"running":false,"state":"","samples":[],"events":[],"edge":"","edge_city":"","exit":"","exit_city":"",)"
            R"("rx_bytes":0,"tx_bytes":0,"failovers":0,"adaptive":false,"apps":[]})");
  EXPECT_EQ(Call("Start", R"(["cs2","auto",[]])").error(), "unauthorized|Войдите в аккаунт");
  EXPECT_EQ(Call("Start", R"(["cs2","auto","x"])").error(), "error|argument 3: want a list of texts");
  EXPECT_EQ(Call("Stop", "[]").error(), "not_running|Ускорение не включено");
}

TEST_F(OpsTest, GamesAndRunningAnswerThroughTheCatalogue) {
  // No list yet and the service fails: the page's failure form.
  svc->Script("GET", "/v1/games", fakeservice::ErrorAnswer(500, "internal", "boom"));
  auto failed = Call("Games", "[]");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("internal|")) << failed.error();
  EXPECT_EQ(Call("Running", "[]"), "[]");

  fakeservice::ServeGames(*svc, R"([
    {"id":"cs2","name":"Counter-Strike 2","processes":{"windows":["cs2.exe"]},"version":1},
    {"id":"dota2","name":"Dota 2","processes":{"windows":["dota2.exe"]},"version":1}])");
  std::static_pointer_cast<testutil::FixedProcs>(app->opts.env.procs)->Set({"CS2.EXE", "init"});
  EXPECT_EQ(Call("SetLastGame", R"(["dota2"])"), "null");

  auto games = Call("Games", "[]");
  ASSERT_TRUE(games) << games.error();
  EXPECT_THAT(*games, ::testing::HasSubstr(R"("id":"cs2")"));
  EXPECT_THAT(*games, ::testing::HasSubstr(R"("last_game":"dota2")"));
  EXPECT_EQ(Call("Running", "[]"), R"(["cs2"])");
}

TEST_F(OpsTest, LaterPartsPlugTheirOperationsIn) {
  auto o = TestOptions(dir.Path() + "/2", svc->URL(), sys);
  o.env.hooks.operations["Games"] = [](App&) -> OperationFn {
    return [](std::string_view) -> std::expected<std::string, std::string> { return R"({"games":[]})"; };
  };
  auto a = std::move(*App::New(o));
  for (auto& op : Operations(*a))
    if (op.name == "Games") {
      EXPECT_EQ(op.call("[]"), R"({"games":[]})");
    }
}

}  // namespace
}  // namespace velmo::desktop
