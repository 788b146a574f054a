/*
 * Runs the API client against a fake service on the loopback interface and compares both sides:
 * what the service recorded and what the caller got back. The fixture starts a service with a
 * fallback answer and a client for it; a test scripts an answer for a method and path, makes the
 * call, then inspects the result or the recorded requests. Tables of cases cover the operations
 * and the kinds of failure, and the later tests deal with deadlines, cancellation, threads and a
 * dead port. Requests pile up in the service, so tests that count them clear the record first.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "apiclient/client.h"
#include "base/strings.h"
#include "fakeservice/fakeservice.h"

namespace velmo::apiclient {
namespace {

using fakeservice::Answer;
using fakeservice::ErrorAnswer;
using fakeservice::FakeService;
using namespace std::chrono_literals;

// A connect reply with everything a tunnel needs.
constexpr const char* kReply =
    R"({"tunnel":{"address":"10.8.0.2/32","mtu":1380,"gateway":"10.8.0.1","probe_port":7,)"
    R"("peer":{"public_key":"a2V5","endpoint":"192.0.2.1:51820"}}})";

// The outcome of a call without its answer.
template <class T>
Result<void> Dropped(Result<T> r) {
  // Lets calls with different answer types share one std::function signature in a table of cases,
  // while the error stays available for checking.
  if (!r) return Fail(r.error());
  return Ok();
}

// A loopback port that nothing listens on.
std::uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  // getsockname reads the buffer's size from len and writes the address's size back, so it has to
  // be set beforehand.
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  // The socket was never put to listen and is closed by now, so a connect to this port is refused
  // unless another process takes it in between. The kernel gives the port in network byte order.
  return ntohs(sin.sin_port);
}

// Each test gets a service and a client of its own, so neither scripted answers nor recorded
// requests carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start();
    ASSERT_TRUE(s) << s.error().Text();
    svc = std::move(*s);
    // Every answer that the test does not script is an empty record, or for
    // the operations that answer a list a JSON null, the empty list; a
    // connect reply and a registration carry what they need.
    svc->Fallback([](const fakeservice::Request& r) {
      // Compares the path without its query, so Library's "/v1/games?catalog=1" also gets a list.
      bool list = r.method == "GET" && (r.path == "/v1/games" || r.path == "/v1/edges" || r.path == "/v1/scout");
      if (r.path == "/v1/connect") return Answer{.status = 200, .body = kReply};
      if (r.path == "/v1/devices") return Answer{.status = 200, .body = R"({"device_id":"d1","token":"t1"})"};
      return Answer{.status = 200, .body = list ? "null" : "{}"};
    });
    // The extra slashes make every test run through the constructor's trimming. The empty
    // fallback_dns keeps the tests from asking public resolvers.
    client = std::make_unique<Client>(svc->URL() + "///", "dev-tok", ClientOptions{.fallback_dns = {}});
  }
  // The client goes first so that its kept-alive connections close before the
  // service stops.
  void TearDown() override { client.reset(); }

  const Context& ctx() const { return *Context::Background(); }

  // Declared before client, so that even without TearDown the service would be destroyed after it.
  std::unique_ptr<FakeService> svc;
  std::unique_ptr<Client> client;
};

// Checks the trimmed base both as stored and as joined: with the slashes left in place, the target
// would arrive as "////v1/edges".
TEST_F(ClientTest, BaseWithoutTrailingSlashes) {
  EXPECT_EQ(client->BaseURL(), svc->URL());
  ASSERT_TRUE(client->Edges(ctx()));
  EXPECT_EQ(svc->Last()->target, "/v1/edges");
}

// Each operation's method, path, token and body, as the service sees them.
TEST_F(ClientTest, EveryOperationAsSent) {
  const std::string kSession = "sess-tok";
  // Which token the case expects: no Authorization header, the client's own device token, or the
  // session token passed to the call.
  enum Tok { None, Device, Session };
  struct Case {
    const char* name;
    // Reduces the different result types to success or failure, which is enough here because the
    // check is on the request.
    std::function<bool(Client&)> call;
    const char* method;
    const char* target;
    Tok token;
    // Whether the request carries a JSON body; Content-Type is expected exactly when it does.
    bool body;
  } cases[] = {
      {"RequestCode", [&](Client& c) { return c.RequestCode(ctx(), "a@b.c").has_value(); }, "POST", "/v1/auth/code", None, true},
      {"CodeStatus", [&](Client& c) { return c.CodeStatus(ctx(), "a@b.c").has_value(); }, "GET",
       "/v1/auth/code/status?email=a%40b.c", None, false},
      {"Login", [&](Client& c) { return c.Login(ctx(), "a@b.c", "1234", "pk", "PC").has_value(); }, "POST",
       "/v1/auth/login", None, true},
      {"Logout", [&](Client& c) { return c.Logout(ctx(), kSession).has_value(); }, "POST", "/v1/auth/logout", Session, false},
      {"Account", [&](Client& c) { return c.Account(ctx(), kSession).has_value(); }, "GET", "/v1/account", Session, false},
      {"DeleteAccountDevice", [&](Client& c) { return c.DeleteAccountDevice(ctx(), kSession, "d1").has_value(); },
       "DELETE", "/v1/account/devices/d1", Session, false},
      {"RegisterWithSession", [&](Client& c) { return c.RegisterWithSession(ctx(), kSession, "pk", "PC").has_value(); },
       "POST", "/v1/devices", Session, true},
      {"Library", [&](Client& c) { return c.Library(ctx()).has_value(); }, "GET", "/v1/games?catalog=1", None, false},
      {"Games", [&](Client& c) { return c.Games(ctx()).has_value(); }, "GET", "/v1/games", None, false},
      {"Rules", [&](Client& c) { return c.Rules(ctx(), "g", 7).has_value(); }, "GET", "/v1/games/g/rules?version=7", None, false},
      {"Rules current", [&](Client& c) { return c.Rules(ctx(), "g", 0).has_value(); }, "GET", "/v1/games/g/rules", None, false},
      {"Edges", [&](Client& c) { return c.Edges(ctx()).has_value(); }, "GET", "/v1/edges", None, false},
      {"Network", [&](Client& c) { return c.Network(ctx()).has_value(); }, "GET", "/v1/network", None, false},
      {"Config", [&](Client& c) { return c.Config(ctx()).has_value(); }, "GET", "/v1/config", None, false},
      {"Connect", [&](Client& c) { return c.Connect(ctx(), {.Mode = "game"}).has_value(); }, "POST", "/v1/connect", Device, true},
      {"Disconnect", [&](Client& c) { return c.Disconnect(ctx()).has_value(); }, "POST", "/v1/disconnect", Device, false},
      {"Estimate", [&](Client& c) { return c.Estimate(ctx(), {.Game = "g"}).has_value(); }, "POST", "/v1/estimate", Device, true},
      {"Learn", [&](Client& c) { return c.Learn(ctx(), {.Process = "g.exe"}).has_value(); }, "POST", "/v1/learn", Device, true},
      {"LearnStatus", [&](Client& c) { return c.LearnStatus(ctx(), "g").has_value(); }, "GET", "/v1/learn/g", Device, false},
      {"ScoutTargets", [&](Client& c) { return c.ScoutTargets(ctx()).has_value(); }, "GET", "/v1/scout", Device, false},
      {"Scout", [&](Client& c) { return c.Scout(ctx(), {}).has_value(); }, "POST", "/v1/scout", Device, true},
      {"Match", [&](Client& c) { return c.Match(ctx(), {}).has_value(); }, "POST", "/v1/matches", Device, true},
      {"Report", [&](Client& c) { return c.Report(ctx(), {}).has_value(); }, "POST", "/v1/reports", Device, true},
  };
  for (const auto& c : cases) {
    // Without this the count below would include the earlier cases; with it, a size of 1 proves
    // that the operation made exactly one request.
    svc->ClearRequests();
    EXPECT_TRUE(c.call(*client)) << c.name;
    auto reqs = svc->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    // Checked apart from the token's text, because an absent header and an empty token would both
    // compare equal to "".
    EXPECT_EQ(r.has_token, c.token != None) << c.name;
    const char* want_token = c.token == Device ? "dev-tok" : c.token == Session ? "sess-tok" : "";
    EXPECT_EQ(r.token, want_token) << c.name;
    EXPECT_EQ(r.has_content_type, c.body) << c.name;
    if (c.body) {
      EXPECT_EQ(r.content_type, "application/json") << c.name;
      // Shows only that a record was encoded; the full text is compared for Login and Connect
      // after the loop.
      EXPECT_EQ(r.body.front(), '{') << c.name;
    } else {
      EXPECT_TRUE(r.body.empty()) << c.name;
    }
  }

  // The bodies are the records' JSON.
  ASSERT_TRUE(client->Login(ctx(), "a@b.c", "1234", "", ""));
  // The public key and device name were passed empty and do not appear in the body at all.
  EXPECT_EQ(svc->Last()->body, R"({"email":"a@b.c","code":"1234"})");
  ASSERT_TRUE(client->Connect(ctx(), {.Mode = "game"}));
  EXPECT_EQ(svc->Last()->body, R"({"mode":"game"})");

  // Without a device token the device's calls go out without Authorization;
  // a new token is used from the next request on.
  client->SetToken("");
  ASSERT_TRUE(client->Disconnect(ctx()));
  // SetToken("") must remove the header, not send an empty bearer.
  EXPECT_FALSE(svc->Last()->has_token);
  client->SetToken("new-tok");
  ASSERT_TRUE(client->Disconnect(ctx()));
  EXPECT_EQ(svc->Last()->token, "new-tok");
}

// Path segments and query values are escaped by different rules: a space becomes %20 in a path but
// "+" in a query. A literal plus in a query therefore has to be sent as %2B, as in "v+2" to
// "v%2B2".
TEST_F(ClientTest, IdsAndQueryValuesAreEscaped) {
  struct Case {
    // The results are thrown away, since only the target that reached the service matters.
    std::function<void()> call;
    const char* target;
  } cases[] = {
      {[&] { (void)client->LearnStatus(ctx(), "a/b c"); }, "/v1/learn/a%2Fb%20c"},
      // Dot segments go out as they are, not folded away.
      {[&] { (void)client->LearnStatus(ctx(), ".."); }, "/v1/learn/.."},
      {[&] { (void)client->Rules(ctx(), "a/b c", 3); }, "/v1/games/a%2Fb%20c/rules?version=3"},
      {[&] { (void)client->DeleteAccountDevice(ctx(), "s", "../x?y#z"); }, "/v1/account/devices/..%2Fx%3Fy%23z"},
      {[&] { (void)client->Icon(ctx(), "g 1", "v+2"); }, "/v1/games/g%201/icon?v=v%2B2"},
      {[&] { (void)client->CodeStatus(ctx(), "ivan+games@mail.ru"); }, "/v1/auth/code/status?email=ivan%2Bgames%40mail.ru"},
      {[&] { (void)client->CodeStatus(ctx(), "a b&c=d"); }, "/v1/auth/code/status?email=a+b%26c%3Dd"},
  };
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(svc->Last()->target, c.target);
  }
}

TEST_F(ClientTest, ServiceErrors) {
  std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // At 70 KiB the message alone exceeds the 64 KiB read of an error body, so the JSON is cut
  // inside the string and cannot be parsed.
  std::string huge_message(70 * 1024, 'x');
  // Kept in a variable because the expected message is a prefix of this very body: the undecodable
  // text itself becomes the message.
  auto huge = ErrorAnswer(400, "too_big", huge_message);
  struct Case {
    const char* name;
    Answer answer;
    std::string code, message;
    bool unauthorized;
  } cases[] = {
      {"401 with a record", ErrorAnswer(401, "bad_token", "token expired"), "bad_token", "token expired", true},
      {"403 with a record", ErrorAnswer(403, "account_blocked", "blocked"), "account_blocked", "blocked", false},
      {"401 without a record", Answer{.status = 401, .body = "{\"error\":null}"}, "http_401", "{\"error\":null}", true},
      {"html 502", Answer{.status = 502, .body = "\n  " + page + "\n", .content_type = "text/html"}, "http_502", page, false},
      {"empty 500", Answer{.status = 500}, "http_500", "", false},
      // Cut at 64 KiB, the record no longer decodes.
      {"error over 64 KiB", huge, "http_400", huge.body.substr(0, 64 * 1024), false},
  };
  for (const auto& c : cases) {
    svc->Script("POST", "/v1/connect", c.answer);
    auto r = client->Connect(ctx(), {.Mode = "game"});
    ASSERT_FALSE(r) << c.name;
    const Error& err = r.error();
    // Looks the service's record up inside the general error, which is how a caller gets at the
    // status and message.
    const auto* rec = err.Find<apitypes::Error>();
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(rec->Status, c.answer.status) << c.name;
    EXPECT_EQ(rec->Code, c.code) << c.name;
    // EXPECT_TRUE with a short excerpt, where EXPECT_EQ would print up to 64 KiB of text twice on
    // a mismatch.
    EXPECT_TRUE(rec->Message == c.message) << c.name << ": " << rec->Message.size() << " bytes: " << rec->Message.substr(0, 80);
    EXPECT_EQ(Code(err), c.code) << c.name;
    // Depends on the status, not on the record: 401 counts with or without one, while 403 does
    // not.
    EXPECT_EQ(IsUnauthorized(err), c.unauthorized) << c.name;
    // A caller's own prefix keeps both readable.
    Error wrapped = Error::Wrap("session start", err);
    EXPECT_EQ(Code(wrapped), c.code) << c.name;
    EXPECT_EQ(IsUnauthorized(wrapped), c.unauthorized) << c.name;
  }
  // An error that holds no service record has an empty code and is not taken for a refused token.
  EXPECT_EQ(Code(Error(Errc::IO, "disk")), "");
  EXPECT_FALSE(IsUnauthorized(Error(Errc::IO, "disk")));
}

// A success that carries the service's error record, or a record without
// what it needs, is the service's failure with its code, never an answer.
TEST_F(ClientTest, ASuccessThatIsNoAnswerFailsWithTheServicesCode) {
  // The variants are made from the complete reply by changing one value each, so that a refusal
  // can only come from that value.
  std::string no_mtu = kReply;
  no_mtu.replace(no_mtu.find("1380"), 4, "0");
  std::string no_key = kReply;
  // Leaves "public_key":"", a key that is present but empty, which must count as missing.
  no_key.replace(no_key.find("a2V5"), 4, "");
  struct Case {
    const char* name;
    std::function<Result<void>(Client&)> call;
    Answer answer;
    // in_message is only a fragment to look for, because the client's own messages also name the
    // method and path before the missing field.
    std::string code, in_message;
  } cases[] = {
      {"error record under 200", [&](Client& c) { return Dropped(c.Connect(ctx(), {})); },
       Answer{.body = R"({"error":{"code":"account_blocked","message":"blocked"}})"}, "account_blocked", "blocked"},
      {"error record without a code", [&](Client& c) { return Dropped(c.Connect(ctx(), {})); },
       Answer{.body = R"({"error":{"message":"no"}})"}, "http_200", "no"},
      {"empty connect reply", [&](Client& c) { return Dropped(c.Connect(ctx(), {})); },
       Answer{.body = "{}"}, "http_200", "tunnel.address"},
      {"connect answered 204", [&](Client& c) { return Dropped(c.Connect(ctx(), {})); },
       Answer{.status = 204}, "http_204", "tunnel.address"},
      {"MTU 0", [&](Client& c) { return Dropped(c.Connect(ctx(), {})); }, Answer{.body = no_mtu},
       "http_200", "tunnel.mtu"},
      {"no edge key", [&](Client& c) { return Dropped(c.Connect(ctx(), {})); }, Answer{.body = no_key},
       "http_200", "tunnel.peer.public_key"},
      {"registration without a token", [&](Client& c) { return Dropped(c.Register(ctx(), "s", "pk", "PC")); },
       Answer{.body = R"({"device_id":"d1"})"}, "http_200", "token"},
      {"list operation", [&](Client& c) { return Dropped(c.Edges(ctx())); },
       Answer{.body = R"({"error":{"code":"maintenance","message":"back soon"}})"}, "maintenance", "back soon"},
      {"operation without an answer", [&](Client& c) { return c.Disconnect(ctx()); },
       Answer{.body = R"({"error":{"code":"unknown_device","message":"who"}})"}, "unknown_device", "who"},
  };
  // Each answer is scripted for all four operations used in the table, so a case need not say
  // which path its call takes.
  const std::pair<const char*, const char*> where[] = {
      {"POST", "/v1/connect"}, {"POST", "/v1/devices"}, {"GET", "/v1/edges"}, {"POST", "/v1/disconnect"}};
  for (const auto& c : cases) {
    for (const auto& [m, p] : where) svc->Script(m, p, c.answer);
    auto r = c.call(*client);
    ASSERT_FALSE(r) << c.name;
    const auto* rec = r.error().Find<apitypes::Error>();
    ASSERT_NE(rec, nullptr) << c.name << ": " << r.error().Text();
    // Answers made without a status are expected to arrive as 200; only the 204 case sets its own.
    EXPECT_EQ(rec->Status, c.answer.status) << c.name;
    EXPECT_EQ(Code(r.error()), c.code) << c.name;
    EXPECT_NE(rec->Message.find(c.in_message), std::string::npos) << c.name << ": " << rec->Message;
  }

  // A complete reply is an answer, and an "error" deeper in a record is the
  // record's own field.
  svc->Script("POST", "/v1/connect", Answer{.body = kReply});
  auto ok = client->Connect(ctx(), {});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Tunnel.MTU, 1380);
  // The word "error" in the body sets off the second parse in ErrorIn, which must find nothing at
  // the top level and let the answer through.
  svc->Script("POST", "/v1/estimate", Answer{.body = R"({"game":"g","regions":[{"region":"eu","error":"no data"}]})"});
  auto est = client->Estimate(ctx(), {.Game = "g"});
  ASSERT_TRUE(est) << est.error().Text();
  ASSERT_EQ(est->Regions.size(), 1u);
  EXPECT_EQ(est->Regions[0].Error, "no data");
}

TEST_F(ClientTest, EmptyAnswersAndDecoding) {
  // 204 and 304 leave the answer empty without an error.
  svc->Script("POST", "/v1/estimate", Answer{.status = 204});
  auto c = client->Estimate(ctx(), {.Game = "g"});
  ASSERT_TRUE(c) << c.error().Text();
  // An estimate has no required field that an empty answer would violate, unlike the connect
  // reply, which is refused after a 204.
  EXPECT_EQ(*c, apitypes::EstimateResponse{});
  svc->Script("GET", "/v1/account", Answer{.status = 304});
  auto a = client->Account(ctx(), "s");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, apitypes::AccountInfo{});

  // Rules: 304 means nothing newer; 200 carries the rules.
  svc->Script("GET", "/v1/games/g/rules", Answer{.status = 304});
  auto none = client->Rules(ctx(), "g", 5);
  ASSERT_TRUE(none);
  // Two levels of result: the call succeeded, and the optional inside it is empty. A default Game
  // here would look like real rules.
  EXPECT_FALSE(none->has_value());
  svc->Script("GET", "/v1/games/h/rules", Answer{.body = R"({"id":"h","name":"H","version":6})"});
  auto got = client->Rules(ctx(), "h", 5);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->ID, "h");
  EXPECT_EQ((*got)->Version, 6);

  // A body that does not decode names the request.
  svc->Script("GET", "/v1/edges", Answer{.body = "<html>"});
  auto e = client->Edges(ctx());
  ASSERT_FALSE(e);
  // The prefix is added by doRequest, so a log shows which request got the unreadable body.
  EXPECT_TRUE(e.error().Text().starts_with("decode GET /v1/edges: ")) << e.error().Text();
  // The service reported nothing itself, so a decoding failure has no code.
  EXPECT_EQ(Code(e.error()), "");

  // A list answer.
  svc->Script("GET", "/v1/edges", Answer{.body = R"([{"id":"ams","city":"Amsterdam","endpoint":"e:1"}])"});
  auto l = client->Edges(ctx());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].City, "Amsterdam");

  // An answer past the size bound is not decoded.
  svc->Script("GET", "/v1/network", Answer{.body = "\"" + std::string(kAnswerLimit + 10, 'n') + "\""});
  auto big = client->Network(ctx());
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Text().starts_with("decode GET /v1/network: ")) << big.error().Text();

  // A redirect is not followed, and its body is not taken for the answer
  // even when it would decode; nor is another status that is no success.
  for (int status : {301, 302, 307, 300, 101}) {
    // The body is a valid configuration and Location leads to a working path, so success would
    // mean that one of the two had been used.
    svc->Script("GET", "/v1/config",
                Answer{.status = status, .body = R"({"mtu":1280})", .headers = {{"Location", svc->URL() + "/v1/network"}}});
    svc->ClearRequests();
    auto moved = client->Config(ctx());
    ASSERT_FALSE(moved) << status;
    EXPECT_EQ(moved.error().Code(), Errc::Protocol) << status;
    EXPECT_EQ(moved.error().Find<apitypes::Error>(), nullptr) << status;
    // A followed redirect would show up as a second request, to /v1/network.
    EXPECT_EQ(svc->Requests().size(), 1u) << status;
  }
  // The status is checked before the question of a decoder comes up, so an operation without an
  // answer fails on a redirect as well.
  svc->Script("POST", "/v1/disconnect", Answer{.status = 302});
  EXPECT_FALSE(client->Disconnect(ctx()));

  // A record answered with null is malformed; a list may be null (empty).
  svc->Script("POST", "/v1/connect", Answer{.body = " null\n"});
  auto nul = client->Connect(ctx(), {.Mode = "game"});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Code(), Errc::Protocol);
  EXPECT_TRUE(nul.error().Text().starts_with("decode POST /v1/connect: ")) << nul.error().Text();
  // Rules has its own decoder, so its refusal of null is checked separately from getJSON's.
  svc->Script("GET", "/v1/games/n/rules", Answer{.body = "null"});
  EXPECT_FALSE(client->Rules(ctx(), "n", 0));
  svc->Script("GET", "/v1/edges", Answer{.body = "null"});
  auto none_edges = client->Edges(ctx());
  ASSERT_TRUE(none_edges) << none_edges.error().Text();
  EXPECT_TRUE(none_edges->empty());

  // Operations without an answer ignore the success's body.
  svc->Script("POST", "/v1/matches", Answer{.body = "not json"});
  EXPECT_TRUE(client->Match(ctx(), {}));
}

TEST_F(ClientTest, Icon) {
  // Exceeds kIconLimit by 4096 bytes, which must be dropped without failing the call.
  std::string big(1024 * 1024 + 4096, 'p');
  // A byte above 0x7F shows that the picture passes through as raw bytes and not as text.
  big[0] = '\x89';
  svc->Script("GET", "/v1/games/g/icon", Answer{.body = big, .content_type = "image/png"});
  auto pic = client->Icon(ctx(), "g", "3");
  ASSERT_TRUE(pic) << pic.error().Text();
  EXPECT_EQ(*pic, big.substr(0, 1024 * 1024));
  EXPECT_FALSE(svc->Last()->has_token);

  svc->Script("GET", "/v1/games/g/icon", ErrorAnswer(404, "unknown_game", "no such game"));
  auto missing = client->Icon(ctx(), "g", "3");
  ASSERT_FALSE(missing);
  const auto* rec = missing.error().Find<apitypes::Error>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Status, 404);
  // Not "unknown_game", though the service sent that code: the body of a failed picture request is
  // not read, so the code and message come from the client.
  EXPECT_EQ(rec->Code, "http_404");
  EXPECT_EQ(rec->Message, "no picture");
}

TEST_F(ClientTest, CallersDeadlineAndCancellationEndASlowAnswer) {
  // The delay is shorter than the request's own 15 s, so an earlier end can only come from the
  // caller's context.
  svc->Script("GET", "/v1/edges", Answer{.body = "[]", .delay = 10s});
  // The caller's 1 s deadline shortens the 15 s of the request.
  {
    auto [c, cancel] = Context::WithTimeout(Context::Background(), 1s);
    auto t0 = std::chrono::steady_clock::now();
    auto r = client->Edges(*c);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Timeout) << r.error().Text();
    // The lower bound shows that the call waited for the deadline instead of failing at once for
    // some other reason; 100 ms are left for timer tolerance.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
  }
  // Cancelling ends the request at once.
  {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    // The thread holds its own copy of cancel and fires while the main thread is blocked in Edges.
    std::thread stopper([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = client->Edges(*c);
    auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Cancelled) << r.error().Text();
    // Well below the 10 s delay, so the call cannot have waited for the answer.
    EXPECT_LT(took, 2s);
  }
}

// A request whose caller has already gone never reaches the service, even
// where a kept-alive connection would carry it at the first step: by an
// address and by a name, looked up afresh and then from the cache.
TEST_F(ClientTest, ARequestWhoseContextEndedIsNeverSent) {
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The same service under two bases: the first is the URL it reports, and the second needs a name
  // lookup.
  for (const std::string& base : {svc->URL(), Cat("http://localhost:", svc->Port())}) {
    SCOPED_TRACE(base);
    Client c(base, "dev-tok", ClientOptions{.fallback_dns = {}});
    // The second round finds the name already looked up and a connection already used.
    for (int round = 0; round < 2; ++round) {
      svc->ClearRequests();
      // Made with a live context, so that an open connection is at hand when the ended one is
      // tried next.
      ASSERT_TRUE(c.Edges(ctx())) << "the connection to keep";
      auto r = c.Connect(*done, apitypes::ConnectRequest{});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), Errc::Cancelled) << r.error().Text();
      // The record was cleared at the start of the round, so any connect found here came from the
      // ended context.
      for (const auto& q : svc->Requests()) EXPECT_NE(q.path, "/v1/connect") << "sent on an ended context";
    }
  }
}

// One client serves many threads while its token changes.
TEST_F(ClientTest, ConcurrentRequestsAndTokenChanges) {
  // Atomic because eight threads may count failures at once; gtest assertions stay on the main
  // thread.
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (!client->Disconnect(ctx())) ++failed;
    });
  // Runs while the workers are sending, so token reads and writes overlap.
  for (int i = 0; i < 50; ++i) client->SetToken(i % 2 ? "tok-a" : "tok-b");
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  auto reqs = svc->Requests();
  // 8 threads with 20 requests each make 160, so none was lost or sent twice.
  EXPECT_EQ(reqs.size(), 160u);
  // Each request must carry one whole token. "dev-tok" is allowed because some requests may leave
  // before the first change.
  for (const auto& r : reqs) EXPECT_TRUE(r.token == "dev-tok" || r.token == "tok-a" || r.token == "tok-b") << r.token;
}

TEST_F(ClientTest, TransportFailureCarriesNoServiceRecord) {
  // A separate client is needed, since the fixture's points at a service that is running.
  Client dead(Cat("http://127.0.0.1:", ClosedPort()), "t", ClientOptions{.fallback_dns = {}});
  auto r = dead.Edges(ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Unavailable) << r.error().Text();
  // No service answered, so there must be no record; this is how a caller tells an unreachable
  // service from one that refused.
  EXPECT_EQ(r.error().Find<apitypes::Error>(), nullptr);
  EXPECT_EQ(Code(r.error()), "");
}

}  // namespace
}  // namespace velmo::apiclient
