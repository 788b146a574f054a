// The session with its real parts, inside a network namespace: the service
// stand-in on the namespace's loopback, a real TUN adapter, its routes and the
// tunnel device. Nothing answers the tunnel; the test looks at what Start
// builds and what Close removes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "apitypes/apitypes_json.h"
#include "base/json.h"
#include "base/log.h"
#include "fakeservice/fakeservice.h"
#include "session/env.h"
#include "session/session.h"
#include "testing/netns.h"
#include "wg/protocol/keys.h"
#include "wg/tun/tun.h"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;

// Follows one session from Start to Close and compares what the kernel and the service saw. The
// session's steps run through Do, in the namespace, while the checks between them look in from
// outside. An ASSERT inside a Do callback leaves just that callback, which is why s is checked
// again after the first one.
TEST(SessionNet, StartsAndClosesWithTheRealParts) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("sess"));
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string ifname = testing::UniqueName("vs");

  // Both live outside the callbacks because the session started in the first one is closed in a
  // later one, and the service must still be there to take the disconnect.
  std::unique_ptr<fakeservice::FakeService> svc;
  std::unique_ptr<Session> s;
  // Guards events: the session also reports from its own threads, not just from inside Start.
  std::mutex mu;
  std::vector<Event> events;

  ASSERT_TRUE((*ns)->Do([&] {
    auto started = fakeservice::FakeService::Start();
    ASSERT_TRUE(started) << started.error().Text();
    svc = std::move(*started);

    apitypes::ConnectResponse reply;
    reply.SessionID = "s1";
    reply.Tunnel.Address = Prefix::Parse("10.77.0.2/24").value();
    reply.Tunnel.MTU = 1400;
    reply.Tunnel.Gateway = IPAddr::Parse("10.77.0.1").value();
    reply.Tunnel.ProbePort = 7;
    reply.Tunnel.Peer.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
    reply.Tunnel.Peer.Endpoint = AddrPort::Parse("127.0.0.1:9").value();
    reply.Tunnel.Peer.PersistentKeepalive = 25;
    // An IPv6 prefix and one with host bits set, as a service may send them.
    reply.AllowedIPs = {Prefix::Parse("10.77.0.0/24").value(), Prefix::Parse("10.20.0.0/16").value(),
                        Prefix::Parse("::/0").value(), Prefix::Parse("10.9.9.7/24").value()};
    reply.Route.Edge = "e1";
    reply.Route.Exit = "x1";
    // An empty edge list leaves nothing to measure, so the start goes on to the connect request
    // without echoes.
    svc->Script("GET", "/v1/edges", {200, "[]"});
    svc->Script("POST", "/v1/connect", {200, ToJSON(reply)});
    svc->Script("POST", "/v1/disconnect", {204, ""});

    apiclient::ClientOptions copts;
    copts.fallback_dns.clear();
    Options o;
    o.API = apiclient::Client::New(svc->URL(), "device-token", copts);
    o.Identity.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
    o.Request.Apps = {{"g", "eu", ""}};
    o.IfName = ifname;
    o.Block = {Prefix::Parse("10.30.0.0/16").value()};
    o.Hold = [] { return std::vector<IPAddr>{IPAddr::Parse("10.20.0.9").value()}; };
    o.OnEvent = [&](const Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    // The 20 s bound the start alone; the health task runs on a context of its own and goes on
    // after it.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto r = Start(*ctx, o);
    ASSERT_TRUE(r) << r.error().Text();
    s = std::move(*r);
  }));
  ASSERT_TRUE(s);

  {
    std::lock_guard lk(mu);
    // Nothing answers the tunnel, but a round without an answer is lost only after the default 6 s
    // of silence, so "connected" still stands alone right after Start.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, "connected");
    EXPECT_EQ(events[0].Message, "edge e1, exit x1, wireguard");
  }
  auto routes = (*ns)->RunOk({"ip", "-4", "route", "show", "dev", ifname});
  ASSERT_TRUE(routes) << routes.error().Text();
  EXPECT_NE(routes->find("10.20.0.0/29"), std::string::npos) << *routes;   // the held address cut out
  EXPECT_EQ(routes->find("10.20.0.9"), std::string::npos) << *routes;
  EXPECT_NE(routes->find("10.30.0.0/16"), std::string::npos) << *routes;   // blocked
  EXPECT_NE(routes->find("10.9.9.0/24"), std::string::npos) << *routes;    // its host bits cleared
  auto addr = (*ns)->RunOk({"ip", "-4", "addr", "show", "dev", ifname});
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->find("10.77.0.2/24"), std::string::npos) << *addr;
  EXPECT_TRUE(s->Tunneled(IPAddr::Parse("10.20.1.1").value()));
  EXPECT_TRUE(s->Stats());

  auto reqs = svc->Requests();
  // Without this flag the checks in the loop would pass when no connect request arrived at all.
  bool sawConnect = false;
  for (const auto& q : reqs)
    if (q.path == "/v1/connect") {
      sawConnect = true;
      EXPECT_EQ(q.token, "device-token");
      auto body = FromJSON<apitypes::ConnectRequest>(q.body);
      ASSERT_TRUE(body);
      // The test leaves Request.Mode unset, so the value seen here was put in by the session.
      EXPECT_EQ(body->Mode, "game");
    }
  EXPECT_TRUE(sawConnect);

  // Close gives the disconnect's error, so success here also means that the service answered it.
  // The session object is destroyed in the namespace as well.
  ASSERT_TRUE((*ns)->Do([&] {
    EXPECT_TRUE(s->Close(*Context::Background()));
    s.reset();
  }));
  int disconnects = 0;
  // The comparison counts as 1 or 0, so the sum is the number of disconnects; a second one would
  // fail the check just like none.
  for (const auto& q : svc->Requests()) disconnects += q.path == "/v1/disconnect";
  EXPECT_EQ(disconnects, 1);
  // Run is used and not RunOk, because the command is meant to fail: a status other than 0 says
  // that the link is gone.
  auto gone = (*ns)->Run({"ip", "link", "show", "dev", ifname});
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->status, 0) << "the adapter outlived the session";
  ASSERT_TRUE((*ns)->Do([&] { svc.reset(); }));
}

// The adapter is configured through the id its device gives: renamed after
// it was made, with another adapter now holding its old name, it still gets
// the address and routes, and the other one nothing.
TEST(SessionNet, ConfiguresTheAdapterItMadeWhateverItIsNamed) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("sesr"));
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string name = testing::UniqueName("vr"), renamed = testing::UniqueName("vm");
  // Calls the environment's configure step directly, without a session, so that the adapter can be
  // renamed between its creation and its configuration.
  ASSERT_TRUE((*ns)->Do([&] {
    auto ours = wg::CreateTun(name, 1400);
    ASSERT_TRUE(ours) << ours.error().Text();
    // The link goes down first because Linux may refuse to rename one that is up.
    ASSERT_TRUE(testing::RunOk({"ip", "link", "set", "dev", name, "down"}));
    ASSERT_TRUE(testing::RunOk({"ip", "link", "set", "dev", name, "name", renamed}));
    // Takes the freed name, so a configuration that looked the adapter up by name would land on
    // this device and show up in the checks below.
    auto decoy = wg::CreateTun(name, 1400);
    ASSERT_TRUE(decoy) << decoy.error().Text();

    apiclient::ClientOptions copts;
    copts.fallback_dns.clear();
    Options o;
    // Options needs a client to build the environment; the test itself sends no request through
    // it.
    o.API = apiclient::Client::New("http://127.0.0.1:9", "", copts);
    Env env = realEnv(o);
    auto iface = env.configure(**ours, Prefix::Parse("10.77.0.2/24").value(), 1400,
                               {Prefix::Parse("10.20.0.0/16").value()});
    ASSERT_TRUE(iface) << iface.error().Text();
    // Joins the addresses and routes of a device into one text to search. A command that fails
    // adds an empty string, so the checks on the renamed adapter then fail with what was found.
    auto on = [](const std::string& dev) {
      return testing::RunOk({"ip", "-4", "addr", "show", "dev", dev}).value_or("") +
             testing::RunOk({"ip", "-4", "route", "show", "dev", dev}).value_or("");
    };
    std::string mine = on(renamed), other = on(name);
    EXPECT_NE(mine.find("10.77.0.2/24"), std::string::npos) << mine;
    EXPECT_NE(mine.find("10.20.0.0/16"), std::string::npos) << mine;
    EXPECT_EQ(other.find("10.77.0.2"), std::string::npos) << other;
    EXPECT_EQ(other.find("10.20.0.0/16"), std::string::npos) << other;
    // Closed by hand to check its result, while the device it configured still exists.
    EXPECT_TRUE((*iface)->Close());
  }));
}

// A reply that builds a tunnel; nothing answers it.
apitypes::ConnectResponse TunnelReply() {
  apitypes::ConnectResponse reply;
  reply.SessionID = "s1";
  reply.Tunnel.Address = Prefix::Parse("10.77.0.2/24").value();
  reply.Tunnel.MTU = 1400;
  reply.Tunnel.Gateway = IPAddr::Parse("10.77.0.1").value();
  reply.Tunnel.ProbePort = 7;
  // Each call makes a new key, so two replies from this function are not equal; a test that
  // compares or cuts the text has to serialize one reply and keep it.
  reply.Tunnel.Peer.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(wg::GeneratePrivateKey()));
  reply.Tunnel.Peer.Endpoint = AddrPort::Parse("127.0.0.1:9").value();
  reply.AllowedIPs = {Prefix::Parse("10.77.0.0/24").value()};
  reply.Route.Edge = "e1";
  reply.Route.Exit = "x1";
  return reply;
}

// The disconnect goes under the token of the last connect that may have
// reached the service, whatever the client holds by then (the App clears it
// when it finds itself signed out): connect i goes under "t<i+1>", then the
// client's token is cleared and the disconnect sent.
TEST(SessionEnv, TheDisconnectGoesUnderTheTokenOfTheLastConnectThatMayHaveReached) {
  const fakeservice::Answer taken{.body = ToJSON(TunnelReply())};
  // This one carries the service's own error record with a 4xx status, a plain refusal, so its
  // token must not replace the earlier one.
  const fakeservice::Answer refused = fakeservice::ErrorAnswer(401, "unauthorized", "device token not known");
  // A 5xx with an HTML body holds no record of the service, so the request may have got through
  // and its token counts.
  const fakeservice::Answer gateway{.status = 502, .body = "<h1>502 Bad Gateway</h1>", .content_type = "text/html"};
  struct Case {
    const char* name;
    std::vector<fakeservice::Answer> connects;
    std::string want;  // empty: no token
  } const cases[] = {
      {"one taken", {taken}, "t1"},
      {"a later one refused", {taken, refused}, "t1"},
      {"a later one that may have reached", {taken, gateway}, "t2"},
      {"the only one broken", {gateway}, "t1"},
      {"none sent", {}, ""},
  };
  // Service, client and environment are new for each case, because the environment remembers a
  // token from one connect to the next.
  for (const auto& c : cases) {
    auto svc = fakeservice::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Text();
    if (!c.connects.empty()) (*svc)->ScriptSequence("POST", "/v1/connect", c.connects);
    (*svc)->Script("POST", "/v1/disconnect", fakeservice::Answer{.status = 204});
    apiclient::ClientOptions copts;
    copts.fallback_dns.clear();
    Options o;
    o.API = apiclient::Client::New((*svc)->URL(), "", copts);
    Env env = realEnv(o);
    for (std::size_t i = 0; i < c.connects.size(); ++i) {
      // Each attempt gets a token of its own, which tells them apart afterwards. For a taken
      // connect followed by the gateway's 502 the tokens are t1 and t2, and t2 is expected; had
      // the second been refused, t1 would stay.
      o.API->SetToken(Cat("t", i + 1));
      (void)env.connect(*Context::Background(), apitypes::ConnectRequest{});
    }
    // With the client's token gone, a token on the disconnect can only be the one remembered from
    // a connect.
    o.API->SetToken("");
    (void)env.disconnect(*Context::Background());
    std::vector<std::string> sent;
    for (const auto& r : (*svc)->Requests())
      if (r.path == "/v1/disconnect") sent.push_back(r.has_token ? r.token : "");
    // Comparing with a list of one element also checks that exactly one disconnect was sent, even
    // in the case without a connect.
    EXPECT_EQ(sent, std::vector<std::string>{c.want}) << c.name;
  }
}

// Counts what reached the service and wakes a waiter on each request.
struct Arrivals {
  // Guards the counters and the flag below; the handlers change them on the service's threads
  // while the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0, disconnects = 0;
  bool released = false;  // held answers may go
  // The predicate runs with mu held, so it must read the fields directly and not lock again. The
  // result is false when the bound passes with the predicate still unmet.
  template <class P>
  bool WaitFor(P pred, Duration bound = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, [&] { return pred(*this); });
  }
  void Release() {
    // The flag is set under mu so that a handler between its check and its sleep cannot miss the
    // wake-up.
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// The disconnects a session hands off, run on threads the test joins.
struct Handed {
  std::mutex mu;
  std::vector<std::thread> threads;
  // The hook keeps a pointer to this object, so the object has to outlive every session and option
  // set that may still call it.
  std::function<Result<void>(std::function<void()>)> Hook() {
    return [this](std::function<void()> work) -> Result<void> {
      std::lock_guard lk(mu);
      threads.emplace_back(std::move(work));
      return Ok();
    };
  }
  // Waits for all work handed off so far and gives its count; a second call gives 0 unless more
  // came in. The lock is held while joining, so the work must not use the hook itself. Threads
  // have to be joined before the object goes, since destroying a joinable std::thread ends the
  // program.
  int Join() {
    std::lock_guard lk(mu);
    for (auto& t : threads) t.join();
    int n = static_cast<int>(threads.size());
    threads.clear();
    return n;
  }
};

// A service on loopback that answers the connect request as told (raw
// bytes, then a close or a reset) and every other request plainly; counts
// the requests by path.
class HostileService {
 public:
  HostileService(std::string answer, bool reset) : answer_(std::move(answer)), reset_(reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname then writes it back into
    // the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // When a step fails the constructor returns with port 0 and no thread, which is why the
    // destructor asks whether the thread is joinable.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Started last, in the constructor's body: by then the port is known and all members are
    // built, also the mutex and the map declared after the thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileService() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    // The thread is joined before the descriptor is closed, so accept never runs on a number that
    // the system may have given to something else.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Count(const std::string& path) {
    std::lock_guard lk(mu_);
    // A path that was never requested gives 0, as the map makes a new entry for it.
    return paths_[path];
  }

 private:
  void serve() {
    // Takes one connection at a time and one request on each, until accept fails after the
    // destructor's shutdown.
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A client that connects and sends nothing holds the thread for at most 5 s per read, so the
      // destructor's join cannot wait forever on it.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[4096];
      std::size_t head = std::string::npos;
      // Reads to the blank line that ends the headers; a body is not waited for, since the path
      // alone decides the answer. A closed or silent connection ends the loop with what has
      // arrived.
      while ((head = in.find("\r\n\r\n")) == std::string::npos && in.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Takes what stands between the first two spaces. In "POST /v1/connect HTTP/1.1" they are at
      // 4 and 16, so 11 characters from position 5 are the path.
      const std::string path = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
      {
        std::lock_guard lk(mu_);
        // Counted before the answer goes out, so a client that has its answer is already in the
        // count.
        ++paths_[path];
      }
      std::string out = path == "/v1/connect"      ? answer_
                        : path == "/v1/disconnect" ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                                                   : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
      (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (reset_ && path == "/v1/connect") {
        // A linger time of 0 makes close drop the connection with a reset in place of the normal
        // end.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(c);
    }
  }

  std::string answer_;
  bool reset_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> paths_;
};

// A connect answer that arrives broken, or not at all, may have been taken
// in by the service: a disconnect follows it. One the service plainly
// refused leaves nothing to undo. Either way no adapter is made.
TEST(SessionStop, ABrokenConnectAnswerIsUndone) {
  // Wraps a body in a complete response with the right length, so that in these cases only the
  // content of the body is at fault, not its transport.
  auto full = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  // A valid success in all but one field: without the peer's key no tunnel can be built, yet the
  // service has counted the device as connected.
  apitypes::ConnectResponse keyless = TunnelReply();
  keyless.Tunnel.Peer.PublicKey.clear();
  const std::string reply = ToJSON(TunnelReply());
  // The last field is the number of disconnects that must follow. It does not simply follow the
  // status: an error record under 200 or 503 is a refusal and needs 0, while a bare 502 or 504
  // needs 1. The cut body announces the full length and sends half of it.
  struct Case {
    const char* name;
    std::string answer;
    bool reset;
    int disconnects;
  } const cases[] = {
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" +
                       reply.substr(0, reply.size() / 2), false, 1},
      {"cut headers", "HTTP/1.1 200 OK\r\nContent-Ty", false, 1},
      {"empty reply", "", false, 1},
      {"reset after the request", "", true, 1},
      {"bad JSON", full("{\"session_id\": "), false, 1},
      {"a success without the peer's key", full(ToJSON(keyless)), false, 1},
      {"a refusal under 200", full(R"({"error":{"code":"account_blocked","message":"blocked"}})"), false, 0},
      {"a gateway's 502", "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 24\r\n\r\n"
                          "<h1>502 Bad Gateway</h1>", false, 1},
      {"a gateway's 504", "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n", false, 1},
      {"the service's own 503", "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                "Content-Length: 48\r\n\r\n" R"({"error":{"code":"no_edge","message":"no edge"}})", false, 0},
      {"a refusal", "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 55\r\n\r\n"
                    R"({"error":{"code":"account_blocked","message":"blocked"}})", false, 0},
  };
  for (const auto& c : cases) {
    HostileService svc(c.answer, c.reset);
    Handed handed;
    apiclient::ClientOptions copts;
    copts.fallback_dns.clear();
    Options o;
    o.API = apiclient::Client::New(svc.URL(), "device-token", copts);
    o.Identity.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
    o.IfName = testing::UniqueName("vn");
    o.Background = handed.Hook();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto r = Start(*ctx, o);
    // The start's context ends before the handed-off work is joined, so a disconnect must not
    // depend on it.
    cancel();
    ASSERT_FALSE(r) << c.name;
    // An error that speaks of the TUN device would mean that Start went on to build the adapter
    // after a broken answer. This also shows where the test runs without the right to make one.
    EXPECT_EQ(r.error().Text().find("create TUN"), std::string::npos) << c.name << ": " << r.error().Text();
    // Join comes before the counts are read, as the disconnect may still be on its way when Start
    // returns.
    EXPECT_EQ(handed.Join(), c.disconnects) << c.name << ": " << r.error().Text();
    EXPECT_EQ(svc.Count("/v1/connect"), 1) << c.name;
    EXPECT_EQ(svc.Count("/v1/disconnect"), c.disconnects) << c.name;
    // Linux lists each network interface of the namespace under this directory by its name.
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + o.IfName)) << c.name;
  }
}

// A stop during the edge measurement, early or late, never leaves the
// service counting the device as connected: either no connect reached it or
// a disconnect followed. The edge's probe address takes the echoes and never
// answers, so the measurement runs its whole budget; the list request leaves
// a kept-alive connection that the connect would take.
TEST(SessionStop, AStopDuringTheMeasurementLeavesNoConnectBehind) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("sest"));
  ASSERT_TRUE(ns) << ns.error().Text();
  int left = 0;
  // The delays spread the stop over the start, from the first request to well into the
  // measurement.
  for (int ms : {5, 20, 60, 150}) {
    SCOPED_TRACE(ms);
    const std::string ifname = testing::UniqueName("vt");
    ASSERT_TRUE((*ns)->Do([&] {
      // The socket is bound but never read. A port with nothing bound would bring back an ICMP
      // error, which could end the measurement early; here the echoes just vanish.
      int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
      socklen_t len = sizeof sin;
      ::getsockname(sink, reinterpret_cast<sockaddr*>(&sin), &len);

      auto svc = fakeservice::FakeService::Start();
      ASSERT_TRUE(svc) << svc.error().Text();
      Arrivals seen;
      (*svc)->Script("GET", "/v1/edges",
                     {200, Cat(R"([{"id":"e1","country":"LV","city":"Riga","endpoint":"127.0.0.1:9","probe":"127.0.0.1:)",
                               ntohs(sin.sin_port), R"("}])")});
      const std::string reply = ToJSON(TunnelReply());
      (*svc)->Handle("POST", "/v1/connect", [&](const fakeservice::Request&) {
        // The connect is counted when it arrives, before its answer is returned, so it counts even
        // when the client has gone by then.
        std::lock_guard lk(seen.mu);
        ++seen.connects;
        seen.cv.notify_all();
        return fakeservice::Answer{200, reply};
      });
      (*svc)->Handle("POST", "/v1/disconnect", [&](const fakeservice::Request&) {
        std::lock_guard lk(seen.mu);
        ++seen.disconnects;
        seen.cv.notify_all();
        return fakeservice::Answer{204, ""};
      });
      apiclient::ClientOptions copts;
      copts.fallback_dns.clear();
      Handed handed;
      Options o;
      o.API = apiclient::Client::New((*svc)->URL(), "device-token", copts);
      o.Identity.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
      o.IfName = ifname;
      o.Log = Logger(std::make_shared<MemorySink>(), Level::Info);
      o.Background = handed.Hook();
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
      // The init capture copies the cancel function under its own name, because C++17 does not let
      // a lambda capture a structured binding directly.
      std::thread stopper([cancel = cancel, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        cancel();
      });
      auto r = Start(*ctx, o);
      stopper.join();
      // Both outcomes are allowed. When the start wins against the stop, the session is real and
      // its Close has to send the disconnect.
      if (r) {
        EXPECT_TRUE((*r)->Close(*Context::Background()));
        r->reset();
      }
      handed.Join();
      // A disconnect that is still on its way gets its time.
      seen.WaitFor([](Arrivals& a) { return a.disconnects >= a.connects; }, 60s);
      {
        std::lock_guard lk(seen.mu);
        std::printf("stop at %d ms: %d connect(s), %d disconnect(s)\n", ms, seen.connects, seen.disconnects);
        // More disconnects than connects are fine: a connect that was cut off before it arrived
        // may be undone too.
        EXPECT_GE(seen.disconnects, seen.connects) << "the service still counts the device as connected";
        // The smaller number is taken off so that a surplus disconnect in one run cannot hide a
        // lacking one in another: 1 and 0 add 1, 0 and 1 add 0.
        left += seen.connects - std::min(seen.connects, seen.disconnects);
      }
      o.API.reset();
      svc->reset();
      ::close(sink);
    }));
  }
  std::printf("connects without a disconnect: %d of 4\n", left);
}

// A start cancelled while its connect waits on a slow service returns at
// once; the disconnect that the abandoned connect needs is handed off with a
// deadline of its own, and reaches the service after the start returned.
TEST(SessionStop, ACancelledStartReturnsBeforeItsDisconnect) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("sesc"));
  ASSERT_TRUE(ns) << ns.error().Text();
  ASSERT_TRUE((*ns)->Do([&] {
    auto svc = fakeservice::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Text();
    Arrivals seen;
    (*svc)->Script("GET", "/v1/edges", {200, "[]"});
    const std::string reply = ToJSON(TunnelReply());
    // Makes a handler that counts its request in the given counter and then holds the answer back
    // until Release. Waiting gives up the lock, so the other handler can count meanwhile. The 30 s
    // bound lets it end even when nobody releases it.
    auto held = [&](int Arrivals::*count, fakeservice::Answer a) {
      return [&seen, count, a](const fakeservice::Request&) {
        std::unique_lock lk(seen.mu);
        ++(seen.*count);
        seen.cv.notify_all();
        seen.cv.wait_for(lk, 30s, [&] { return seen.released; });
        return a;
      };
    };
    (*svc)->Handle("POST", "/v1/connect", held(&Arrivals::connects, {200, reply}));
    (*svc)->Handle("POST", "/v1/disconnect", held(&Arrivals::disconnects, {204, ""}));
    // Keeps the log in memory, where the end of the test searches it for a failed disconnect.
    auto sink = std::make_shared<MemorySink>();
    apiclient::ClientOptions copts;
    copts.fallback_dns.clear();
    Handed handed;
    Options o;
    o.API = apiclient::Client::New((*svc)->URL(), "device-token", copts);
    o.Identity.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
    o.IfName = testing::UniqueName("vc");
    o.Log = Logger(sink, Level::Info);
    o.Background = handed.Hook();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    MonoTime cancelledAt{};
    std::thread stopper([&, cancel = cancel] {
      // Cancels only once the connect has arrived, so the stop falls while Start waits for the
      // held answer, not before the request was sent.
      ASSERT_TRUE(seen.WaitFor([](Arrivals& a) { return a.connects > 0; }));
      cancelledAt = std::chrono::steady_clock::now();
      cancel();
    });
    auto r = Start(*ctx, o);
    // Taken before the join, so the printed time does not include waiting for the stopper. The
    // stopper's own time is read after the join, when its thread can no longer write it.
    const MonoTime returned = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(r);
    // The code must tell a caller's cancel from the 30 s deadline running out or a failure of the
    // service.
    EXPECT_EQ(r.error().Code(), Errc::Cancelled) << r.error().Text();
    std::printf("from the cancel to the return: %.3f s\n",
                std::chrono::duration<double>(returned - cancelledAt).count());
    // Both handlers have been held until now, so Start returned without an answer to either
    // request. The release has to come before Join, which waits for the disconnect that is held
    // too.
    seen.Release();
    EXPECT_EQ(handed.Join(), 1) << "the disconnect was not handed off";
    {
      std::lock_guard lk(seen.mu);
      EXPECT_EQ(seen.disconnects, 1);
    }
    // Start has long returned when the disconnect ends, so its failure can show up only in the
    // log.
    for (const auto& l : sink->Lines())
      EXPECT_EQ(l.find("msg=disconnect"), std::string::npos) << "the handed-off disconnect failed: " << l;
    o.API.reset();
    svc->reset();
  }));
}

}  // namespace
}  // namespace velmo::session
