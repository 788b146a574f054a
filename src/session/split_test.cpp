// Split mode of the session over fakes: a recording system side, the real
// split device on a fake adapter, and an adapter configuration with the
// bypass, capture and metric capabilities.
#include "session/split.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "session/testenv.h"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;
using namespace testenv;

// Journals the two control calls, Pick and Adapter, and refuses to dial. That is enough here,
// since the tests check how the session drives the system side and send no traffic through it.
class FakeSystem final : public split::System {
 public:
  explicit FakeSystem(Journal& j) : j_(j) {}
  std::uint32_t Owner(std::uint8_t, const AddrPort&, const AddrPort&) override { return 0; }
  void Refresh(bool, bool) override {}
  Result<split::Socket> DialTCP(const Context&, const AddrPort&) override { return Fail(Errc::Unavailable, "no"); }
  Result<split::Socket> DialUDP(const Context&, const AddrPort&) override { return Fail(Errc::Unavailable, "no"); }
  Result<std::vector<std::uint8_t>> Echo(const Context&, const IPAddr&, std::uint8_t,
                                         std::span<const std::uint8_t>) override {
    return Fail(Errc::Unavailable, "no");
  }
  void Adapter(std::uint32_t index, const IPAddr& src) override { j_.Add(Cat("adapter ", index, " ", src)); }
  void Pick(const std::vector<std::string>& names) override {
    std::string t;
    for (const auto& n : names) t += " " + n;
    j_.Add("pick" + t);
  }
  bool Picked(std::uint32_t, MonoTime) override { return false; }

 private:
  Journal& j_;
};

// Drops whatever the device would send out directly, so no test needs a physical adapter.
class NoDirect final : public split::Direct {
 public:
  void Inject(std::span<std::uint8_t>, bool) override {}
  void Close() override {}
};

// Inherits the three capabilities next to Interface because SplitTunnel::configure discovers them
// by dynamic_cast. The adapter task calls in from its own thread, so tests change the answers and
// read the records under mu.
class SplitIface final : public netcfg::Interface,
                         public netcfg::Bypasser,
                         public netcfg::Capturer,
                         public netcfg::Metricer {
 public:
  explicit SplitIface(Journal& j) : j_(j) {}
  Result<void> Close() override {
    j_.Add("iface close");
    return Ok();
  }
  Result<void> SetRoutes(const std::vector<Prefix>& prefixes) override {
    std::string t;
    for (const auto& p : prefixes) t += " " + p.ToString();
    // Journaled before the failure check, so a refused attempt leaves a line too.
    j_.Add("routes" + t);
    std::lock_guard lk(mu);
    if (failRoutes) return Fail(*failRoutes);
    return Ok();
  }
  Result<netcfg::Physical> SetBypass(const std::vector<IPAddr>& addresses, netcfg::Physical*) override {
    j_.Add("bypass");
    std::lock_guard lk(mu);
    // The list is stored even when the call is about to fail, so Bypasses counts attempts, not
    // successes.
    bypass.push_back(addresses);
    if (failBypass) return Fail(*failBypass);
    return phys;
  }
  Result<netcfg::Captor> CapturedBy() override {
    std::lock_guard lk(mu);
    // Counted before the failure check: Tick waits for this number to rise and would time out on a
    // round with an unreadable table otherwise.
    ++checks;
    if (failCapture) return Fail(Errc::IO, "route table unreadable");
    return captor;
  }
  Result<void> SetMetric(std::uint32_t metric) override {
    j_.Add(Cat("metric ", metric));
    std::lock_guard lk(mu);
    if (failMetric) return Fail(Errc::IO, "refused");
    return Ok();
  }
  // Returns a copy taken under mu, as the adapter task may append to the vector meanwhile.
  std::vector<IPAddr> LastBypass() {
    std::lock_guard lk(mu);
    return bypass.empty() ? std::vector<IPAddr>{} : bypass.back();
  }
  std::size_t Bypasses() {
    std::lock_guard lk(mu);
    return bypass.size();
  }

  std::mutex mu;
  std::optional<Error> failRoutes, failBypass;
  bool failMetric = false, failCapture = false;
  netcfg::Physical phys{7, 7, A("192.168.1.1"), A("192.168.1.20"), "eth0"};
  netcfg::Captor captor;
  std::vector<std::vector<IPAddr>> bypass;
  int checks = 0;

 private:
  Journal& j_;
};

// A routed-mode interface: no bypass capability.
class PlainIface final : public netcfg::Interface {
 public:
  Result<void> Close() override { return Ok(); }
  Result<void> SetRoutes(const std::vector<Prefix>&) override { return Ok(); }
};

// Joins the fakes into an Env whose callbacks read the fixture's fields. A test sets those fields,
// starts a session and then checks the journal, the log sink and the lists recorded by iface.
class SplitTest : public ::testing::Test {
 public:
  void SetUp() override {
    portHint = 0;
    auto r = Reply("e1", "192.0.2.1:51820");
    r.AllowedIPs = Ps({"10.0.0.0/24", "10.77.0.1/32"});
    // The relay's address differs from the edges' and their probes', which makes it recognizable
    // as the last entry of a bypass list.
    r.Tunnel.Relay = apitypes::RelayParams{"rix1", "Riga", "", AP("192.0.2.9:9000")};
    w.SetReplies({r});
  }
  void TearDown() override { portHint = 0; }

  // The callbacks capture the fixture and read edges, names and the failure switches when called,
  // so those can change after this returns. apiBase is copied here and must be set beforehand.
  Env MakeEnv() {
    Env env = w.MakeEnv();
    env.configure = [this](wg::Tun& adapter, const Prefix& addr, std::uint32_t mtu,
                           const std::vector<Prefix>& routes) -> Result<std::unique_ptr<netcfg::Interface>> {
      w.journal.Add(Cat("configure ", adapter.Name().value_or("?"), " ", addr, " ", mtu, " routes ", routes.size()));
      // Leaves iface untouched, so a test with plain set has no SplitIface of its own to look at.
      if (plain) return std::unique_ptr<netcfg::Interface>(std::make_unique<PlainIface>());
      auto i = std::make_unique<SplitIface>(w.journal);
      // Runs before the interface is handed over, so that a fault is in place for the very first
      // metric, bypass or route call.
      if (setup) setup(*i);
      // A borrowed pointer: the returned unique_ptr owns the interface, and iface must not be used
      // once that is destroyed.
      iface = i.get();
      return std::unique_ptr<netcfg::Interface>(std::move(i));
    };
    env.newSystem = [this](const Logger&) -> std::shared_ptr<split::System> {
      return std::make_shared<FakeSystem>(w.journal);
    };
    env.newSplitDevice = [this](std::shared_ptr<wg::Tun> tun, std::shared_ptr<split::System> sys, int mtu,
                                const IPAddr& self, const Logger&) -> Result<std::shared_ptr<split::Device>> {
      w.journal.Add(Cat("split device ", mtu, " ", self));
      if (failDevice) return Fail(*failDevice);
      // Only the surroundings are fake. The device itself is the real one, with the fake system as
      // both owner table and dialer and no flow ever picked.
      split::Config cfg;
      cfg.owners = sys;
      cfg.dialer = sys;
      cfg.picked = [](std::uint32_t, MonoTime) { return false; };
      cfg.direct = [](const split::DirectEnv&) -> Result<std::unique_ptr<split::Direct>> {
        return std::unique_ptr<split::Direct>(std::make_unique<NoDirect>());
      };
      return split::Device::New(std::move(tun), cfg);
    };
    env.edges = [this](const Context&) -> Result<std::vector<apitypes::EdgeInfo>> {
      if (failEdges) return Fail(Errc::Unavailable, "no edges");
      return edges;
    };
    env.apiBase = apiBase;
    env.resolve = [this](const Context&, const std::string& host, Duration bound) -> Result<std::vector<IPAddr>> {
      // The bound is part of the line, so the expected "5s" proves that kKeepLookup reaches the
      // resolver.
      w.journal.Add(Cat("resolve ", host, " ", std::chrono::duration_cast<std::chrono::seconds>(bound).count(), "s"));
      auto it = names.find(host);
      // The API's host is not in names by default, so a plain start also covers a failed look-up
      // that adds nothing.
      if (it == names.end()) return Fail(Errc::NotFound, "no such host");
      return it->second;
    };
    return env;
  }

  Options SplitOptions_(std::vector<std::string> programs = {"game.exe", "voice.exe"}) {
    Options o = w.MakeOptions();
    o.Split = SplitOptions{std::move(programs)};
    // Logs to the memory sink at Debug, which is what lets Logged find the lines.
    o.Log = Logger(sink, Level::Debug);
    return o;
  }

  Result<std::unique_ptr<Session>> Start(Options o) { return startWith(*Context::Background(), std::move(o), MakeEnv()); }

  // Counts matching lines, not matches: a text found twice in one line counts once.
  int Logged(std::string_view what) {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.find(what) != std::string::npos;
    return n;
  }

  // Lets the adapter task run one round.
  void Tick() {
    // The clock moves only after some task sleeps on it; an earlier Advance could pass before the
    // adapter task waits.
    ASSERT_TRUE(Eventually([&] { return w.clock.Sleepers() > 0; }));
    std::size_t checks = 0;
    {
      std::lock_guard lk(iface->mu);
      checks = static_cast<std::size_t>(iface->checks);
    }
    w.clock.Advance(kAdapterWatch);
    // CapturedBy comes after keepOff within a round, so once the count has risen the bypass part
    // of that round is done.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(iface->mu);
      return static_cast<std::size_t>(iface->checks) > checks;
    }));
  }
  // Polls in real time, up to 500 waits of 10 ms, so about 5 s at least before giving up. The last
  // call gives the condition one more chance after the final wait.
  static bool Eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }

  World w;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  SplitIface* iface = nullptr;
  std::function<void(SplitIface&)> setup;
  bool plain = false, failEdges = false;
  std::optional<Error> failDevice;
  // Each edge mixes a literal address with a host name, in opposite fields, so both ways through
  // addNode are taken for Endpoint and for Probe.
  std::vector<apitypes::EdgeInfo> edges = {{"e1", "NL", "Amsterdam", "192.0.2.1:51820", "echo.e1.test:7000"},
                                           {"e2", "PL", "Warsaw", "edge2.test:51820", "192.0.2.2:7000"}};
  std::map<std::string, std::vector<IPAddr>> names = {
      {"echo.e1.test", {A("192.0.2.11"), A("2001:db8::1"), A("::ffff:192.0.2.12")}},
      {"edge2.test", {A("192.0.2.2")}},
  };
  std::string apiBase = "http://api.velmo.test:8080/v1";
};

// Pins the full order of a start, from the probe to the connected event, and the order of the
// close.
TEST_F(SplitTest, StartBuildsTheSplitTunnel) {
  names["api.velmo.test"] = {A("192.0.2.50")};
  Options o = SplitOptions_();
  o.Hold = [] { return std::vector<IPAddr>{A("10.0.0.9"), A("10.0.0.5")}; };
  auto s = Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  auto lines = w.journal.Lines();
  std::vector<std::string> want = {"probe",
                                   "connect",
                                   "tun vlmn0 1420",
                                   "pick game.exe voice.exe",
                                   "split device 1420 10.77.0.2",
                                   "resolve echo.e1.test 5s",
                                   "resolve edge2.test 5s",
                                   "resolve api.velmo.test 5s",
                                   "tunnel private",
                                   "setpeer 192.0.2.1:51820",
                                   "configure vlmn0 10.77.0.2/32 1420 routes 0",
                                   "metric 9999",
                                   "bypass",
                                   "adapter 7 192.168.1.20",
                                   "routes 0.0.0.0/1 128.0.0.0/1",
                                   "event connected"};
  EXPECT_EQ(lines, want);
  // The kept nodes (IPv4 only, a mapped one unmapped), the held addresses of
  // the start, the edge and the relay.
  EXPECT_EQ(iface->LastBypass(),
            (std::vector<IPAddr>{A("192.0.2.1"), A("192.0.2.11"), A("192.0.2.12"), A("192.0.2.2"), A("192.0.2.2"),
                                 A("192.0.2.50"), A("10.0.0.5"), A("10.0.0.9"), A("192.0.2.1"), A("192.0.2.9")}));
  // The peer carries everything; the device decides.
  ASSERT_EQ(w.tunnel->peers.size(), 1u);
  EXPECT_EQ(w.tunnel->peers[0].AllowedIPs, Ps({"0.0.0.0/0"}));
  EXPECT_TRUE((*s)->Split());
  // Nothing was sent through the device, so its counters equal a default Stats.
  EXPECT_EQ((*s)->SplitStats(), split::Stats{});
  EXPECT_TRUE((*s)->PickedUDP().empty());
  EXPECT_EQ(Logged("msg=\"split tunnel\" programs=\"[game.exe voice.exe]\" kept_off=6"), 1);
  EXPECT_EQ(Logged("msg=\"split tunnel: physical adapter changed\" index=7 name=eth0 address=192.168.1.20 "
                   "gateway=192.168.1.1 was=0 on=start"),
            1);
  // The same rule for Tunneled as in routed mode.
  EXPECT_TRUE((*s)->Tunneled(A("10.0.0.6")));
  EXPECT_FALSE((*s)->Tunneled(A("10.0.0.5")));

  EXPECT_TRUE((*s)->Pick({"other.exe"}));
  EXPECT_EQ(w.journal.Lines().back(), "pick other.exe");
  // The list has no space this time, so the logger writes it without quotes.
  EXPECT_EQ(Logged("msg=\"split tunnel\" programs=[other.exe]"), 1);

  ASSERT_TRUE((*s)->Close(*Context::Background()));
  lines = w.journal.Lines();
  // The service is told first, then the interface closes ahead of the tunnel and the TUN device
  // beneath it.
  std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"disconnect", "iface close", "tunnel close", "tun close"}));
}

// Calls keepAddrs and urlHost directly, without a session, so each case depends only on the edge
// list and the API base.
TEST_F(SplitTest, KeptNodes) {
  struct Case {
    const char* name;
    std::string base;
    bool failEdges;
    std::vector<IPAddr> want;
  };
  const std::vector<Case> cases = {
      {"an IP host is kept without a look-up", "http://192.0.2.77:8080", false,
       {A("192.0.2.1"), A("192.0.2.11"), A("192.0.2.12"), A("192.0.2.2"), A("192.0.2.2"), A("192.0.2.77")}},
      {"an unparsable base adds nothing", "not a url", false,
       {A("192.0.2.1"), A("192.0.2.11"), A("192.0.2.12"), A("192.0.2.2"), A("192.0.2.2")}},
      {"an unresolvable host adds nothing", "https://nowhere.test/", false,
       {A("192.0.2.1"), A("192.0.2.11"), A("192.0.2.12"), A("192.0.2.2"), A("192.0.2.2")}},
      {"no edge list: the API alone", "https://[2001:db8::5]:443/", true, {A("2001:db8::5")}},
  };
  for (const auto& c : cases) {
    // Set before MakeEnv, which copies the base into the Env.
    apiBase = c.base;
    failEdges = c.failEdges;
    Env env = MakeEnv();
    EXPECT_EQ(keepAddrs(*Context::Background(), env), c.want) << c.name;
  }
  struct Host {
    const char* url;
    const char* host;
  };
  // "a.test:80" has no "://" and "://a.test" has nothing before it, so neither counts as an
  // absolute URL.
  for (const auto& h : std::vector<Host>{{"http://a.test", "a.test"},
                                         {"https://u:p@a.test:1/x?y#z", "a.test"},
                                         {"http://[::1]:80/", "::1"},
                                         {"a.test:80", ""},
                                         {"://a.test", ""},
                                         {"", ""}})
    EXPECT_EQ(urlHost(h.url), h.host) << h.url;
}

// Follows one session through holding, releasing and following. The clock is not advanced here, so
// the adapter task adds no bypass of its own and the call counts can be compared exactly.
TEST_F(SplitTest, HeldAndFollowedAddresses) {
  Options o = SplitOptions_();
  o.Block = Ps({"10.0.0.128/25", "10.9.0.0/16"});
  o.Hold = [] { return std::vector<IPAddr>{A("10.0.0.5"), A("10.0.0.9")}; };
  auto s = Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  SplitTunnel* st = SessionPeek::Split(**s);
  ASSERT_TRUE(st);
  auto reply = (*s)->Response();
  // A blocked prefix inside the allowed ones is not blocked.
  EXPECT_EQ(st->blockPrefixes(reply), Ps({"10.9.0.0/16"}));

  auto heldPart = [&] {
    // After the start the list has nine entries: five kept, two held, then edge and relay. Cutting
    // five from the front and two from the back leaves the held ones, which works only while the
    // reply has a relay.
    auto got = iface->LastBypass();
    // keep (6 with the API host unresolved: 5), then before, then edge and relay.
    return std::vector<IPAddr>(got.begin() + 5, got.end() - 2);
  };
  EXPECT_EQ(heldPart(), (std::vector<IPAddr>{A("10.0.0.5"), A("10.0.0.9")}));

  // Releasing 10.0.0.5 drops its host route for good, even when held again.
  ASSERT_TRUE((*s)->SetHold({A("10.0.0.9")}));
  EXPECT_EQ(heldPart(), (std::vector<IPAddr>{A("10.0.0.9")}));
  ASSERT_TRUE((*s)->SetHold({A("10.0.0.9"), A("10.0.0.5")}));
  EXPECT_EQ(heldPart(), (std::vector<IPAddr>{A("10.0.0.9")}));
  // The same list in another order is no change.
  std::size_t n = iface->Bypasses();
  auto same = (*s)->SetHold({A("10.0.0.5"), A("10.0.0.9")});
  ASSERT_TRUE(same);
  // The result separates failure from "nothing changed": it succeeds and carries false.
  EXPECT_FALSE(*same);
  EXPECT_EQ(iface->Bypasses(), n);

  // Followed addresses go to the tunnel, but not a held one.
  ASSERT_TRUE((*s)->Follow({A("203.0.113.7"), A("10.0.0.5"), A("198.51.100.1")}));
  EXPECT_EQ(iface->Bypasses(), n + 1);
  EXPECT_EQ(st->follow, (std::vector<IPAddr>{A("10.0.0.5"), A("198.51.100.1"), A("203.0.113.7")}));
  // Recomputes the table from the current state; it does not read back what the device was given.
  auto tunnel = st->tunnelPrefixes(reply, SessionPeek::Hold(**s));
  for (const char* p : {"198.51.100.1/32", "203.0.113.7/32"})
    EXPECT_NE(std::find(tunnel.begin(), tunnel.end(), P(p)), tunnel.end()) << p;
  // The reply's own /24 must be split around the held address too, hence the check of every prefix
  // and not just the followed ones.
  for (const auto& p : tunnel) EXPECT_FALSE(p.Contains(A("10.0.0.5"))) << p.ToString();
  // The same addresses in another order re-apply nothing.
  ASSERT_TRUE((*s)->Follow({A("198.51.100.1"), A("203.0.113.7"), A("10.0.0.5")}));
  EXPECT_EQ(iface->Bypasses(), n + 1);

  // A failed re-application is the caller's error; the new list stays.
  {
    std::lock_guard lk(iface->mu);
    iface->failBypass = Error(Errc::IO, "no route");
  }
  auto f = (*s)->Follow({A("203.0.113.8")});
  ASSERT_FALSE(f);
  // keepOff puts its own text in front of the interface's error, so the caller sees both.
  EXPECT_EQ(f.error().Text(), "split tunnel: keep our nodes off it: no route");
  EXPECT_EQ(st->follow, (std::vector<IPAddr>{A("203.0.113.8")}));
  {
    std::lock_guard lk(iface->mu);
    iface->failBypass.reset();
  }
  EXPECT_TRUE((*s)->Close(*Context::Background()));
}

// Steps the adapter task round by round with the fake clock, changing the interface's answers in
// between, and checks that only changes are reported.
TEST_F(SplitTest, AdapterTaskFollowsTheAdapterAndTheCapture) {
  auto s = Start(SplitOptions_());
  ASSERT_TRUE(s) << s.error().Text();
  // Joins kind and message, so a captor shows up as "captured othervpn".
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& e : w.Events()) out.push_back(e.Kind + (e.Message.empty() ? "" : " " + e.Message));
    return out;
  };
  // The start already recorded adapter 7, so this round must neither log a change nor emit an
  // event.
  Tick();  // nothing changed
  EXPECT_EQ(kinds(), (std::vector<std::string>{"connected edge e1, exit exit-e1, amneziawg"}));
  {
    std::lock_guard lk(iface->mu);
    // Captor and adapter change under one lock, so a single round meets both: keepOff reports the
    // new adapter, then checkCapture the new captor.
    iface->captor = {12, "othervpn"};
    iface->phys = {8, 8, A("192.168.2.1"), A("192.168.2.20"), "wlan0"};
  }
  Tick();
  Tick();  // the same answer again: nothing new
  {
    std::lock_guard lk(iface->mu);
    iface->failCapture = true;
  }
  Tick();  // an unreadable table keeps the captor
  {
    std::lock_guard lk(iface->mu);
    iface->failCapture = false;
    iface->captor = {};
    // Fails in the same round in which the captor disappears; the "released" event below proves
    // that the capture check does not depend on the bypass.
    iface->failBypass = Error(Errc::IO, "no gateway");
  }
  Tick();  // a bypass failure is logged; the capture check still runs
  // The captor was there for several rounds but is announced once. "released" names the VPN that
  // left, since the new captor is empty.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"connected edge e1, exit exit-e1, amneziawg", "captured othervpn",
                                               "released othervpn"}));
  EXPECT_EQ(w.Events().at(1).Route.Edge, "e1");
  // "was=7" is the adapter seen at the start, and the count of 1 shows that the following rounds
  // with adapter 8 stayed silent.
  EXPECT_EQ(Logged("split tunnel: physical adapter changed\" index=8 name=wlan0 address=192.168.2.20 "
                   "gateway=192.168.2.1 was=7 on=watch"),
            1);
  EXPECT_EQ(w.journal.Count("adapter 8 192.168.2.20"), 1);
  EXPECT_EQ(Logged("msg=\"split tunnel: another VPN's routes\" error=\"route table unreadable\""), 1);
  EXPECT_EQ(Logged("msg=\"split tunnel: physical adapter\" error=\"split tunnel: keep our nodes off it: no gateway\""), 1);
  EXPECT_TRUE((*s)->Close(*Context::Background()));
}

// Breaks the start at successive points, from making the device to the half-default routes. Each
// time the caller must get the exact error, and the connection and the TUN device must be given up
// exactly once.
TEST_F(SplitTest, StartFailures) {
  struct Case {
    const char* name;
    // Takes the fixture by reference, so a case sets only the switch it needs after the loop has
    // cleared the others.
    std::function<void(SplitTest&)> arrange;
    std::string error;
    int tunCloses;
  };
  const std::vector<Case> cases = {
      {"the device cannot be made", [](SplitTest& t) { t.failDevice = Error(Errc::IO, "no device"); }, "no device", 1},
      {"no bypass capability", [](SplitTest& t) { t.plain = true; },
       "split tunnel: this system cannot keep our nodes off the tunnel", 1},
      {"bypass routes refused",
       [](SplitTest& t) { t.setup = [](SplitIface& i) { i.failBypass = Error(Errc::IO, "no gateway"); }; },
       "split tunnel: keep our nodes off it: no gateway", 1},
      {"half-default routes refused",
       [](SplitTest& t) { t.setup = [](SplitIface& i) { i.failRoutes = Error(Errc::IO, "busy"); }; },
       "split tunnel routes: busy", 1},
  };
  for (const auto& c : cases) {
    SplitTest& t = *this;
    // All cases share one fixture, so the switches of the previous case are cleared first.
    t.failDevice.reset();
    t.plain = false;
    t.setup = nullptr;
    // The journal keeps growing over the cases, so the checks below compare differences and not
    // totals.
    int disconnects = w.journal.Count("disconnect"), closes = w.journal.Count("tun close");
    c.arrange(t);
    auto s = Start(SplitOptions_());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.error) << c.name;
    EXPECT_EQ(w.journal.Count("disconnect") - disconnects, 1) << c.name;
    EXPECT_EQ(w.journal.Count("tun close") - closes, c.tunCloses) << c.name;
  }
  // A metric that cannot be set is only logged.
  failDevice.reset();
  // Replaces the refusal left by the last case, which would make this start fail as well.
  setup = [](SplitIface& i) { i.failMetric = true; };
  auto s = Start(SplitOptions_());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Logged("msg=\"split tunnel: the interface's metric\" error=refused"), 1);
  EXPECT_TRUE((*s)->Close(*Context::Background()));
}

// A refresh with new prefixes and no relay must renew the host routes while the peer's own allowed
// prefixes stay untouched.
TEST_F(SplitTest, RefreshKeepsThePeerOpenAndReappliesTheBypass) {
  auto s = Start(SplitOptions_());
  ASSERT_TRUE(s) << s.error().Text();
  // Starts from the current reply and alters only the prefixes and the relay, so the peer is the
  // same and the refresh has no reason to replace it.
  auto r = (*s)->Response();
  r.AllowedIPs = Ps({"10.0.5.0/24", "10.77.0.1/32"});
  r.Tunnel.Relay.reset();
  w.SetReplies({r});
  std::size_t n = iface->Bypasses();
  auto got = (*s)->RefreshApps(*Context::Background(), {}, std::nullopt);
  ASSERT_TRUE(got.New) << got.New.error().Text();
  EXPECT_TRUE(w.tunnel->allowed.empty());  // the peer keeps 0.0.0.0/0
  // Exactly one more bypass call: the re-application makes one, and the clock stands still, so the
  // adapter task makes none.
  EXPECT_EQ(iface->Bypasses(), n + 1);
  // keepOff appends the edge and then the relay if there is one, so the edge in last place shows
  // that the relay is gone.
  EXPECT_EQ(iface->LastBypass().back(), A("192.0.2.1"));  // no relay any more
  EXPECT_TRUE((*s)->Close(*Context::Background()));
}

}  // namespace
}  // namespace velmo::session
