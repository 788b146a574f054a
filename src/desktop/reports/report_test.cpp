// Problem reports and diagnostics: what a report holds and keeps out, a
// report after an expired device token, the diagnostics' traces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/app.h"
#include "desktop/core/accounttest.h"
#include "desktop/core/testutil.h"
#include "desktop/live/forecast.h"
#include "fakeservice/account.h"
#include "fakeservice/catalogue.h"

#include <nlohmann/json.hpp>

namespace velmo::desktop {
namespace {

using testutil::TestOptions;
using ::testing::HasSubstr;
using ::testing::Not;

struct Reports : testutil::AppOnService {
  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.path == path;
    return n;
  }
};

TEST_F(Reports, AReportAfterA401RegistersOnceAndSendsAgain) {
  auto r = app->SendReport("note");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unauthorized|Войдите в аккаунт, чтобы отправить отчёт");
  EXPECT_EQ(Count("/v1/reports"), 0);

  SignedIn();
  app->log.Info("a line for the report");
  acc.ExpireDeviceTokens();
  auto id = app->SendReport("плохо");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_THAT(*id, HasSubstr("report-"));
  EXPECT_EQ(Count("/v1/reports"), 2);
  EXPECT_EQ(Count("/v1/devices"), 1);
  std::string body = svc->Last()->body;
  EXPECT_THAT(body, HasSubstr("a line for the report"));
  EXPECT_THAT(body, HasSubstr("\"settings\""));
  EXPECT_THAT(body, HasSubstr("\"os\":\"Test OS 1\""));
  // No secret in what support gets.
  EXPECT_THAT(body, Not(HasSubstr(app->st.Session)));
  EXPECT_THAT(body, Not(HasSubstr(app->id.Token)));
  EXPECT_THAT(body, Not(HasSubstr(app->id.PrivateKey)));

  // A 401 to the re-registration too: signed out, the failure under "Отчёт".
  acc.ExpireDeviceTokens();
  acc.ExpireSessions();
  r = app->SendReport("again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unauthorized|Вход устарел, войдите снова");
  EXPECT_FALSE(app->signedIn());
}

struct ViewOnly : LiveSession {
  App* app;
  explicit ViewOnly(App* a) : app(a) {}
  std::string Game() const override { return "cs2"; }
  RawJSON StartViewJSON() const override {
    std::lock_guard lk(app->mu);  // the App never asks while holding mu
    return RawJSON{R"({"game":"cs2","region":"eu-north"})"};
  }
  Stopped Stop(Duration) override { return {}; }
};

TEST_F(Reports, TheReportsDataHoldsTheViewsAndNoSecret) {
  SignedIn();
  {
    std::lock_guard lk(app->mu);
    app->last = RawJSON{R"({"game":"dota2"})"};
    app->cache.estimates["cs2"] = std::make_shared<const EstimateView>(EstimateView{.Game = "cs2"});
    app->live = std::make_shared<ViewOnly>(app.get());
  }
  ASSERT_TRUE(app->SendReport(""));
  auto body = nlohmann::json::parse(svc->Last()->body);
  EXPECT_FALSE(body.contains("note"));
  EXPECT_EQ(body["app_version"], "1.13.1");
  auto data = body["data"];
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"cached_estimate_cs2", "last_session", "live", "os", "settings"}));
  EXPECT_EQ(data["live"]["region"], "eu-north");
  EXPECT_EQ(data["last_session"]["game"], "dota2");
  EXPECT_FALSE(data["settings"].contains("session"));
  std::string text = body.dump();
  EXPECT_THAT(text, Not(HasSubstr(app->st.Session)));
  EXPECT_THAT(text, Not(HasSubstr(app->id.Token)));
  EXPECT_THAT(text, Not(HasSubstr(app->id.PrivateKey)));
  std::lock_guard lk(app->mu);
  app->live.reset();
}

TEST_F(Reports, DiagnoseTracesEdgesAndRegionsThenReports) {
  auto o = TestOptions(dir.Path() + "/d", svc->URL(), sys);
  o.env.hooks.network = [](App&, const Context&) -> Result<std::pair<RawJSON, std::vector<DiagEdge>>> {
    return std::pair{RawJSON{R"({"edges":[]})"}, std::vector<DiagEdge>{{"e1", "Москва"}, {"e2", "Рига"}, {"e3", "Таллин"}}};
  };
  o.env.hooks.estimate = [](App&, const Context&, const std::string& g) -> Result<RawJSON> {
    return RawJSON{Cat(R"({"game":")", g, R"("})")};
  };
  // The regions' rules come from the catalogue as in the program itself;
  // dota2 has none.
  fakeservice::ServeRules(*svc, "cs2",
                          R"({"id":"cs2","name":"Counter-Strike 2","version":1,"regions":[{"id":"eu-north","probes":[)"
                          R"({"address":"bad","method":"icmp"},{"address":"192.0.2.7","method":"icmp"}]}]})");
  auto diag = std::move(*App::New(o));
  svc->Script("GET", "/v1/edges", fakeservice::Answer{.body = R"([{"id":"e1","endpoint":"198.51.100.1:51820"},{"id":"e2","endpoint":"198.51.100.2"}])"});
  auto r = diag->Diagnose("x");
  ASSERT_FALSE(r);  // signed out: measured and traced, then refused
  EXPECT_EQ(r.error().Text(), "unauthorized|Войдите в аккаунт, чтобы отправить отчёт");
  std::set<std::vector<std::string>> ran(sys->ran.begin(), sys->ran.end());
  EXPECT_TRUE(ran.count({"trace", "198.51.100.1"}));
  EXPECT_TRUE(ran.count({"trace", "192.0.2.7"}));
  EXPECT_TRUE(ran.count({"wifi"}));
  EXPECT_TRUE(ran.count({"routes"}));
  EXPECT_EQ(ran.size(), 4u);  // e2 has no port, e3 no edge entry
  // The edge list is fetched once for all the edges.
  EXPECT_EQ(Count("/v1/edges"), 1);

  // Signed in, the report carries the extras.
  ASSERT_TRUE(diag->RequestCode("d@b.c"));
  ASSERT_TRUE(diag->Login("d@b.c", acc.CodeFor("d@b.c")));
  auto id = diag->Diagnose("note");
  ASSERT_TRUE(id) << id.error().Text();
  std::string body = svc->Last()->body;
  EXPECT_THAT(body, HasSubstr(R"("edge e1 (Москва) 198.51.100.1":"output of trace")"));
  EXPECT_THAT(body, HasSubstr(R"("cs2 eu-north 192.0.2.7")"));
  EXPECT_THAT(body, HasSubstr(R"("estimate_dota2":{"game":"dota2"})"));
  EXPECT_THAT(body, HasSubstr(R"("network":{"edges":[]})"));
  EXPECT_THAT(body, HasSubstr(R"("routes":"output of routes")"));
}

}  // namespace
}  // namespace velmo::desktop
