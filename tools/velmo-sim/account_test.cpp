// The simulator's sign-in and account endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scenario.h"
#include "service.h"

namespace velmo::sim {
namespace {

using json = nlohmann::json;

// The clock is declared before the service, so the service, which reads it, is destroyed first.
// Each test gets a fresh fixture, and with it no codes, sessions or devices from another test.
struct SimAccount : ::testing::Test {
  FakeClock clock;
  std::unique_ptr<Service> svc;
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

  void SetUp() override {
    auto sc = ParseScenario(R"({"edges":[{"id":"a"}]})");
    ASSERT_TRUE(sc) << sc.error().Text();
    svc = std::make_unique<Service>(*sc, MakePlan(*sc, "acc"), nullptr, clock);
  }
  Answer Call(const std::string& method, const std::string& target, const std::string& token = "", const std::string& body = "") {
    Request r{.method = method, .path = target, .has_token = !token.empty(), .token = token, .body = body};
    // The service expects path and query apart: "/v1/auth/code/status?email=a%40b.c" becomes path
    // "/v1/auth/code/status" and query "email=a%40b.c", still percent-encoded.
    if (auto q = target.find('?'); q != std::string::npos) {
      r.path = target.substr(0, q);
      r.query = target.substr(q + 1);
    }
    return svc->Handle(r);
  }
  // Only for refusals: an empty body, as a 204 has, makes parse throw and fails the test.
  static std::string Code(const Answer& a) { return json::parse(a.body)["error"]["code"]; }
};

TEST_F(SimAccount, CodeSignInAccountRemovalAndSignOut) {
  EXPECT_EQ(Code(Call("POST", "/v1/auth/code", "", R"({"email":"nobody"})")), "bad_email");
  EXPECT_EQ(json::parse(Call("GET", "/v1/auth/code/status?email=a%40b.c").body)["status"], "none");
  EXPECT_EQ(Call("POST", "/v1/auth/code", "", R"({"email":"a@b.c"})").status, 204);
  EXPECT_EQ(json::parse(Call("GET", "/v1/auth/code/status?email=a%40b.c").body)["status"], "delivered");
  EXPECT_EQ(Code(Call("POST", "/v1/auth/login", "", json{{"email", "a@b.c"}, {"code", "1"}}.dump())), "code_invalid");
  // The scenario above sets no login code, so 123456 is the default one. The public key makes this
  // sign-in register a device too.
  Answer in = Call("POST", "/v1/auth/login", "", json{{"email", "a@b.c"}, {"code", "123456"}, {"public_key", key}, {"device_name", "pc"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  json login = json::parse(in.body);
  std::string session = login["token"], dev = login["device"]["device_id"];
  ASSERT_FALSE(login["device"]["token"].get<std::string>().empty());

  json acc = json::parse(Call("GET", "/v1/account", session).body);
  EXPECT_EQ(acc["email"], "a@b.c");
  ASSERT_EQ(acc["devices"].size(), 1u);
  EXPECT_EQ(acc["devices"][0]["id"], dev);
  EXPECT_EQ(Call("GET", "/v1/account", "session-none").status, 401);
  EXPECT_EQ(Call("DELETE", "/v1/account/devices/" + dev, "session-none").status, 401);
  EXPECT_EQ(Call("DELETE", "/v1/account/devices/" + dev, session).status, 204);
  // Removing the device leaves the session signed in, and an account without devices has no
  // "devices" key at all rather than an empty list.
  EXPECT_FALSE(json::parse(Call("GET", "/v1/account", session).body).contains("devices"));
  EXPECT_EQ(Call("POST", "/v1/auth/logout", session).status, 204);
  EXPECT_EQ(Call("GET", "/v1/account", session).status, 401);
}

TEST_F(SimAccount, AMailedCodeRunsOut) {
  ASSERT_EQ(Call("POST", "/v1/auth/code", "", R"({"email":"a@b.c"})").status, 204);
  // Eleven minutes is past the ten a code lives. Asking again overwrites the stored issue time, so
  // the same digits work once more.
  clock.Advance(std::chrono::minutes(11));
  EXPECT_EQ(Code(Call("POST", "/v1/auth/login", "", json{{"email", "a@b.c"}, {"code", "123456"}}.dump())), "code_expired");
  ASSERT_EQ(Call("POST", "/v1/auth/code", "", R"({"email":"a@b.c"})").status, 204);
  EXPECT_EQ(Call("POST", "/v1/auth/login", "", json{{"email", "a@b.c"}, {"code", "123456"}}.dump()).status, 200);
}

}  // namespace
}  // namespace velmo::sim
