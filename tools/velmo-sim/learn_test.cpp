// The simulator's learn endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scenario.h"
#include "service.h"

namespace velmo::sim {
namespace {

using json = nlohmann::json;

// Follows one learning from refusal through two polls to measured exits. The job's poll counter
// drives it: the POST leaves it at 0, each GET raises it by one, and it is ready from 2 on.
TEST(SimLearn, LearnThenPollUntilMeasured) {
  FakeClock clock;
  auto sc = ParseScenario(R"({"edges":[{"id":"fra","city":"Frankfurt"},{"id":"waw","city":"Warsaw"}]})");
  // Stops the test here if parsing failed, because the next line dereferences the result.
  ASSERT_TRUE(sc) << sc.error().Text();
  Service svc(*sc, MakePlan(*sc, "learn"), nullptr, clock);
  // An empty token sends the request as unauthenticated, since has_token follows from it.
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
  // A private address is skipped as a target, which leaves no network to file and so gives 422
  // rather than an empty job.
  Answer home = call("POST", "/v1/learn", token, req("192.168.1.5:7777"));
  EXPECT_EQ(home.status, 422);
  EXPECT_EQ(json::parse(home.body)["error"]["code"], "no_servers");

  Answer first = call("POST", "/v1/learn", token, req("5.6.7.8:7777"));
  ASSERT_EQ(first.status, 200) << first.body;
  json a = json::parse(first.body);
  // Without a game id in the request, the id comes from the program name: "MyGame.exe" loses its
  // extension, is lower-cased and gets the "learned-" prefix.
  EXPECT_EQ(a["game"], "learned-mygame");
  EXPECT_EQ(a["name"], "My Game");
  EXPECT_EQ(a["ready"], false);
  EXPECT_EQ(a["prefixes"], json::array({"5.6.7.0/24"}));
  ASSERT_EQ(a["exits"].size(), 2u);
  EXPECT_EQ(a["exits"][0]["measured"], false);

  // This poll raises the counter to 1, still below 2; the next one reaches it. An extra GET before
  // this line would break the expectation.
  json s1 = json::parse(call("GET", "/v1/learn/learned-mygame", token, "").body);
  EXPECT_EQ(s1["ready"], false);
  json s2 = json::parse(call("GET", "/v1/learn/learned-mygame", token, "").body);
  EXPECT_EQ(s2["ready"], true);
  EXPECT_EQ(s2["exits"][0]["measured"], true);
  // The scenario names no exit for this edge, so the name is built from the edge id. Best is the
  // first exit in scenario order.
  EXPECT_EQ(s2["exits"][0]["exit"], "fra-exit");
  EXPECT_EQ(s2["best"], "fra-exit");
  EXPECT_EQ(call("GET", "/v1/learn/unknown", token, "").status, 404);
}

// What was learned is in the catalogue and the rules: a new game with its
// networks, a known game with the networks it lacked and a higher version.
TEST(SimLearn, LearnedNetworksJoinTheCatalogue) {
  FakeClock clock;
  auto sc = ParseScenario(R"({"edges":[{"id":"fra"}],
    "games":[{"id":"arena","name":"Arena","version":3,
              "regions":[{"id":"eu","prefixes":["5.6.7.0/24"],"servers":["5.6.7.8:27015"]}]}]})");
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
  auto learn = [&](json req) { return call("POST", "/v1/learn", token, req.dump()).status; };
  auto rules = [&](const std::string& id) { return json::parse(call("GET", "/v1/games/" + id + "/rules", "", "").body); };

  // One network the known game lacks and one it already has, so a single list tests both adding
  // and skipping.
  json targets = {{{"addr", "9.9.9.9:7777"}, {"proto", "udp"}}, {{"addr", "5.6.7.9:7777"}, {"proto", "udp"}}};
  // Names no game, so a new entry is appended after the scenario's own; that is why it is games[1]
  // below.
  ASSERT_EQ(learn({{"name", "Tool"}, {"process", "Tool.exe"}, {"kind", "app"}, {"targets", targets}}), 200);
  ASSERT_EQ(learn({{"name", "Arena"}, {"process", "Arena.exe"}, {"game", "arena"}, {"targets", targets}}), 200);

  json games = json::parse(call("GET", "/v1/games", "", "").body);
  ASSERT_EQ(games.size(), 2u) << games.dump();
  // Rises from 3 to 4: the version goes up once per request that adds something, not once per
  // network.
  EXPECT_EQ(games[0]["version"], 4);
  EXPECT_EQ(games[1]["id"], "learned-tool");
  EXPECT_EQ(games[1]["kind"], "app");
  EXPECT_EQ(games[1]["name"], "Tool");
  // A new game keeps the networks in the order of the targets, whereas the known game below keeps
  // its own first and appends the missing one.
  EXPECT_EQ(rules("learned-tool")["regions"][0]["cidrs"], json::array({"9.9.9.0/24", "5.6.7.0/24"}));
  EXPECT_EQ(rules("arena")["regions"][0]["cidrs"], json::array({"5.6.7.0/24", "9.9.9.0/24"}));
  // Learning the same again changes nothing.
  ASSERT_EQ(learn({{"name", "Arena"}, {"process", "Arena.exe"}, {"game", "arena"}, {"targets", targets}}), 200);
  // Both networks are present by now, so nothing is added and the version stays at 4.
  EXPECT_EQ(json::parse(call("GET", "/v1/games", "", "").body)[0]["version"], 4);
}

}  // namespace
}  // namespace velmo::sim
