// The session with its real parts, inside a network namespace: the service
// stand-in on the namespace's loopback, a real TUN adapter, its routes and the
// tunnel device. Nothing answers the tunnel; the test looks at what Start
// builds and what Close removes.
#include <gtest/gtest.h>

#include <mutex>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "apitypes/apitypes_json.h"
#include "base/json.h"
#include "fakeservice/fakeservice.h"
#include "session/env.h"
#include "session/session.h"
#include "testing/netns.h"
#include "wg/keys.h"
#include "wg/tun.h"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;

TEST(SessionNet, StartsAndClosesWithTheRealParts) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("sess"));
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string ifname = testing::UniqueName("vs");

  std::unique_ptr<fakeservice::FakeService> svc;
  std::unique_ptr<Session> s;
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
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto r = Start(*ctx, o);
    ASSERT_TRUE(r) << r.error().Text();
    s = std::move(*r);
  }));
  ASSERT_TRUE(s);

  {
    std::lock_guard lk(mu);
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
  bool sawConnect = false;
  for (const auto& q : reqs)
    if (q.path == "/v1/connect") {
      sawConnect = true;
      EXPECT_EQ(q.token, "device-token");
      auto body = FromJSON<apitypes::ConnectRequest>(q.body);
      ASSERT_TRUE(body);
      EXPECT_EQ(body->Mode, "game");
    }
  EXPECT_TRUE(sawConnect);

  ASSERT_TRUE((*ns)->Do([&] {
    EXPECT_TRUE(s->Close(*Context::Background()));
    s.reset();
  }));
  int disconnects = 0;
  for (const auto& q : svc->Requests()) disconnects += q.path == "/v1/disconnect";
  EXPECT_EQ(disconnects, 1);
  auto gone = (*ns)->Run({"ip", "link", "show", "dev", ifname});
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->status, 0) << "the adapter outlived the session";
  ASSERT_TRUE((*ns)->Do([&] { svc.reset(); }));
}

// A connect that the service refuses under status 200, or answers without a
// tunnel, fails with the service's code before any adapter is made.
TEST(SessionNet, AConnectThatIsNoAnswerBuildsNothing) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("sesn"));
  ASSERT_TRUE(ns) << ns.error().Text();
  struct Case {
    const char* body;
    const char* code;
  } cases[] = {
      {R"({"error":{"code":"account_blocked","message":"blocked"}})", "account_blocked"},
      {"{}", "http_200"},
  };
  for (const auto& c : cases) {
    const std::string ifname = testing::UniqueName("vn");
    ASSERT_TRUE((*ns)->Do([&] {
      auto svc = fakeservice::FakeService::Start();
      ASSERT_TRUE(svc) << svc.error().Text();
      (*svc)->Script("GET", "/v1/edges", {200, "[]"});
      (*svc)->Script("POST", "/v1/connect", {200, c.body});
      apiclient::ClientOptions copts;
      copts.fallback_dns.clear();
      Options o;
      o.API = apiclient::Client::New((*svc)->URL(), "device-token", copts);
      o.Identity.PrivateKey = wg::KeyToBase64(wg::GeneratePrivateKey());
      o.IfName = ifname;
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
      auto r = Start(*ctx, o);
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(apiclient::Code(r.error()), c.code) << r.error().Text();
      EXPECT_EQ(r.error().Text().find("create TUN"), std::string::npos) << r.error().Text();
      int disconnects = 0;
      for (const auto& q : (*svc)->Requests()) disconnects += q.path == "/v1/disconnect";
      EXPECT_EQ(disconnects, 0) << c.body << ": nothing was connected";
    }));
    auto link = (*ns)->Run({"ip", "link", "show", "dev", ifname});
    ASSERT_TRUE(link);
    EXPECT_NE(link->status, 0) << c.body << ": an adapter was made";
  }
}

// The adapter is configured through the id its device gives: renamed after
// it was made, with another adapter now holding its old name, it still gets
// the address and routes, and the other one nothing.
TEST(SessionNet, ConfiguresTheAdapterItMadeWhateverItIsNamed) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("sesr"));
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string name = testing::UniqueName("vr"), renamed = testing::UniqueName("vm");
  ASSERT_TRUE((*ns)->Do([&] {
    auto ours = wg::CreateTun(name, 1400);
    ASSERT_TRUE(ours) << ours.error().Text();
    ASSERT_TRUE(testing::RunOk({"ip", "link", "set", "dev", name, "down"}));
    ASSERT_TRUE(testing::RunOk({"ip", "link", "set", "dev", name, "name", renamed}));
    auto decoy = wg::CreateTun(name, 1400);
    ASSERT_TRUE(decoy) << decoy.error().Text();

    apiclient::ClientOptions copts;
    copts.fallback_dns.clear();
    Options o;
    o.API = apiclient::Client::New("http://127.0.0.1:9", "", copts);
    Env env = realEnv(o);
    auto iface = env.configure(**ours, Prefix::Parse("10.77.0.2/24").value(), 1400,
                               {Prefix::Parse("10.20.0.0/16").value()});
    ASSERT_TRUE(iface) << iface.error().Text();
    auto on = [](const std::string& dev) {
      return testing::RunOk({"ip", "-4", "addr", "show", "dev", dev}).value_or("") +
             testing::RunOk({"ip", "-4", "route", "show", "dev", dev}).value_or("");
    };
    std::string mine = on(renamed), other = on(name);
    EXPECT_NE(mine.find("10.77.0.2/24"), std::string::npos) << mine;
    EXPECT_NE(mine.find("10.20.0.0/16"), std::string::npos) << mine;
    EXPECT_EQ(other.find("10.77.0.2"), std::string::npos) << other;
    EXPECT_EQ(other.find("10.20.0.0/16"), std::string::npos) << other;
    EXPECT_TRUE((*iface)->Close());
  }));
}

}  // namespace
}  // namespace velmo::session
