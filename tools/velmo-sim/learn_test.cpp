// The simulator's learn endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scenario.h"
#include "service.h"

namespace velmo::sim {
namespace {

using json = nlohmann::json;

TEST(SimLearn, LearnThenPollUntilMeasured) {
  FakeClock clock;
  auto sc = ParseScenario(R"({"edges":[{"id":"fra","city":"Frankfurt"},{"id":"waw","city":"Warsaw"}]})");
  ASSERT_TRUE(sc) << sc.error().Text();
  Service svc(*sc, MakePlan(*sc, "learn"), nullptr, clock);
  auto call = [&](const std::string& m, const std::string& path, const std::string& token, const std::string& body) {
    return svc.Handle(Request{.method = m, .path = path, .has_token = !token.empty(), .token = token, .body = body});
  };
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  Answer in = call("POST", "/v1/auth/login", "",
                   json{{"email", "a@b.c"}, {"code", "123456"}, {"public_key", key}, {"device_name", "pc"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  std::string token = json::parse(in.body)["device"]["token"];

  auto req = [](const char* addr) {
    return json{{"name", "My Game"}, {"process", "MyGame.exe"}, {"targets", {{{"addr", addr}, {"proto", "udp"}}}}}
        .dump();
  };
  EXPECT_EQ(call("POST", "/v1/learn", "", req("5.6.7.8:7777")).status, 401);
  Answer home = call("POST", "/v1/learn", token, req("192.168.1.5:7777"));
  EXPECT_EQ(home.status, 422);
  EXPECT_EQ(json::parse(home.body)["error"]["code"], "no_servers");

  Answer first = call("POST", "/v1/learn", token, req("5.6.7.8:7777"));
  ASSERT_EQ(first.status, 200) << first.body;
  json a = json::parse(first.body);
  EXPECT_EQ(a["game"], "learned-mygame");
  EXPECT_EQ(a["name"], "My Game");
  EXPECT_EQ(a["ready"], false);
  EXPECT_EQ(a["prefixes"], json::array({"5.6.7.0/24"}));
  ASSERT_EQ(a["exits"].size(), 2u);
  EXPECT_EQ(a["exits"][0]["measured"], false);

  json s1 = json::parse(call("GET", "/v1/learn/learned-mygame", token, "").body);
  EXPECT_EQ(s1["ready"], false);
  json s2 = json::parse(call("GET", "/v1/learn/learned-mygame", token, "").body);
  EXPECT_EQ(s2["ready"], true);
  EXPECT_EQ(s2["exits"][0]["measured"], true);
  EXPECT_EQ(s2["exits"][0]["exit"], "fra-exit");
  EXPECT_EQ(s2["best"], "fra-exit");
  EXPECT_EQ(call("GET", "/v1/learn/unknown", token, "").status, 404);
}

}  // namespace
}  // namespace velmo::sim
