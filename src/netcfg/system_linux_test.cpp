// The rtnetlink System and the adapter's configuration on real links, each
// test in a network namespace of its own with TUN devices and a veth pair
// standing for the physical link. The namespace is entered on a thread of
// its own, so the host's links and routes are never touched.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "netcfg/netcfg.h"

namespace velmo::netcfg {
namespace {

Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }
IPAddr A(std::string_view s) { return IPAddr::Parse(s).value(); }

// Runs a program without a shell; true when it exits with 0.
bool Exec(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A network namespace named after the package and the process, removed
// with everything in it when the test ends, also when it fails.
class NetNs {
 public:
  NetNs() : name_(Cat("netcfg", ::getpid())) {
    Exec({"ip", "netns", "del", name_});  // a leftover of an earlier run with this pid
    ok_ = Exec({"ip", "netns", "add", name_});
  }
  ~NetNs() {
    if (ok_) Exec({"ip", "netns", "del", name_});
  }
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }

  // Runs `ip -n <ns> args...`.
  bool Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return Exec(std::move(args));
  }

  // Runs fn on a thread that has entered the namespace.
  void Within(const std::function<void()>& fn) const {
    std::thread t([&] {
      int fd = ::open(Cat("/run/netns/", name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      int r = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      ASSERT_EQ(r, 0) << std::strerror(errno);
      fn();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A TUN device made in the calling thread's namespace; gone when closed.
class Tun {
 public:
  explicit Tun(const std::string& name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    index_ = if_nametoindex(name.c_str());
  }
  ~Tun() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint32_t Index() const { return index_; }

 private:
  int fd_ = -1;
  std::uint32_t index_ = 0;
};

class Namespaced : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    ns_ = std::make_unique<NetNs>();
    if (!ns_->Ok()) GTEST_SKIP() << "cannot make a network namespace";
  }
  void TearDown() override { ns_.reset(); }

  // Link names, unique to this process.
  static std::string Name(std::string_view role) { return Cat("nc", role, ::getpid() % 1000000); }

  // A veth pair standing for the physical link: 10.201.0.2/24 with the
  // default route via 10.201.0.1 at priority 100.
  void PhysicalLink() {
    std::string a = Name("p"), b = Name("q");
    ASSERT_TRUE(ns_->Ip({"link", "add", a, "type", "veth", "peer", "name", b}));
    ASSERT_TRUE(ns_->Ip({"addr", "add", "10.201.0.2/24", "dev", a}));
    ASSERT_TRUE(ns_->Ip({"link", "set", a, "up"}));
    ASSERT_TRUE(ns_->Ip({"link", "set", b, "up"}));
    ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.201.0.1", "dev", a, "metric", "100"}));
  }

  // The routes of one link as "dst via next-hop metric" texts.
  static std::vector<std::string> RoutesOn(System& sys, std::uint64_t luid) {
    std::vector<std::string> out;
    auto routes = sys.Routes();
    EXPECT_TRUE(routes) << routes.error().Text();
    if (!routes) return out;
    for (const Route& r : *routes)
      if (r.luid == luid) out.push_back(Cat(r.dst, " via ", r.next_hop.IsValid() ? r.next_hop.ToString() : "-", " metric ", r.metric));
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::shared_ptr<System> Sys() {
    auto sys = NewSystem();
    EXPECT_TRUE(sys) << sys.error().Text();
    return sys ? *sys : nullptr;
  }

  std::unique_ptr<NetNs> ns_;
};

TEST_F(Namespaced, AddressMTUAndOnLinkRoutes) {
  PhysicalLink();
  ASSERT_TRUE(ns_->Ip({"link", "set", Name("p"), "alias", "uplink wan"}));
  ns_->Within([&] {
    Tun tun(Name("t"));
    ASSERT_NE(tun.Index(), 0u);
    ASSERT_TRUE(Exec({"ip", "addr", "add", "10.66.0.1/24", "dev", Name("t")}));  // replaced below
    auto sys = Sys();
    ASSERT_TRUE(sys);

    auto links = sys->Links().value();
    auto veth = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.name == Name("p"); });
    ASSERT_NE(veth, links.end());
    EXPECT_EQ(veth->kind, "veth");
    EXPECT_EQ(veth->description, "uplink wan");
    EXPECT_EQ(veth->type, kIfTypeEthernet);
    EXPECT_TRUE(veth->up && veth->ipv4);
    auto wrong = Configure(sys, veth->luid, P("10.77.0.2/24"), 1380, {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), "netcfg: not the tunnel's adapter");

    auto iface = Configure(sys, tun.Index(), P("10.77.0.2/24"), 1380, {P("10.90.0.0/16"), P("10.91.1.0/24")});
    ASSERT_TRUE(iface) << iface.error().Text();
    links = sys->Links().value();
    auto t = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.luid == tun.Index(); });
    ASSERT_NE(t, links.end());
    EXPECT_EQ(t->name, Name("t"));
    EXPECT_EQ(t->kind, "tun");
    EXPECT_TRUE(t->up);
    EXPECT_TRUE(looksLikeVPN(t->type, t->name, t->description));
    EXPECT_EQ(sys->GetSettings(tun.Index()).value().mtu, 1380u);
    std::vector<std::string> addrs;
    auto all = sys->Addresses().value();
    for (const Address& a : all)
      if (a.luid == tun.Index()) addrs.push_back(a.prefix.ToString());
    EXPECT_EQ(addrs, std::vector<std::string>{"10.77.0.2/24"});
    EXPECT_EQ(RoutesOn(*sys, tun.Index()), (std::vector<std::string>{"10.77.0.0/24 via - metric 0",
                                                                      "10.90.0.0/16 via - metric 0",
                                                                      "10.91.1.0/24 via - metric 0"}));

    // The same route twice, and one that is not there.
    auto again = sys->AddRoute({P("10.90.0.0/16"), tun.Index(), {}, 0});
    EXPECT_EQ(again.error().Code(), Errc::Exists) << again.error().Text();
    auto missing = sys->DeleteRoute({P("10.99.0.0/16"), tun.Index(), {}, 0});
    EXPECT_EQ(missing.error().Code(), Errc::NotFound) << missing.error().Text();

    ASSERT_TRUE((*iface)->SetRoutes({P("10.91.1.0/24"), P("10.92.0.0/16")}));
    ASSERT_TRUE(sys->DeleteRoute({P("10.92.0.0/16"), tun.Index(), {}, 0}));  // gone meanwhile

    // The interface metric becomes the priority of the adapter's routes,
    // those there already and those added later.
    ASSERT_TRUE(dynamic_cast<Metricer&>(**iface).SetMetric(100));
    ASSERT_TRUE((*iface)->SetRoutes({P("10.91.1.0/24"), P("10.93.0.0/16")}));
    EXPECT_EQ(RoutesOn(*sys, tun.Index()), (std::vector<std::string>{"10.77.0.0/24 via - metric 100",
                                                                      "10.91.1.0/24 via - metric 100",
                                                                      "10.93.0.0/16 via - metric 100"}));

    // A route with host bits, and one of IPv6, from a caller that did not
    // tidy its list: the rest of the list stands.
    auto untidy = (*iface)->SetRoutes({P("10.93.0.0/16"), P("10.94.3.7/24"), P("::/0")});
    ASSERT_TRUE(untidy) << untidy.error().Text();
    EXPECT_EQ(RoutesOn(*sys, tun.Index()), (std::vector<std::string>{"10.77.0.0/24 via - metric 100",
                                                                      "10.93.0.0/16 via - metric 100",
                                                                      "10.94.3.0/24 via - metric 100"}));

    ASSERT_TRUE((*iface)->Close());
    EXPECT_EQ(RoutesOn(*sys, tun.Index()), std::vector<std::string>{"10.77.0.0/24 via - metric 100"});
  });
}

TEST_F(Namespaced, BypassThroughThePhysicalGateway) {
  PhysicalLink();
  ns_->Within([&] {
    Tun tun(Name("t")), other(Name("o"));
    ASSERT_NE(tun.Index(), 0u);
    ASSERT_NE(other.Index(), 0u);
    auto sys = Sys();
    ASSERT_TRUE(sys);
    // Another VPN: a default route at a better priority than the physical
    // link's, and its own route to a host we keep.
    ASSERT_TRUE(Exec({"ip", "link", "set", Name("o"), "up"}));
    ASSERT_TRUE(Exec({"ip", "addr", "add", "10.60.0.1/24", "dev", Name("o")}));
    ASSERT_TRUE(sys->AddRoute({P("0.0.0.0/0"), other.Index(), {}, 5}));
    // Made by another program (protocol 99) with a preferred source: it must
    // come back so, not as a plain static route.
    ASSERT_TRUE(Exec({"ip", "route", "add", "10.50.0.1/32", "dev", Name("o"), "proto", "99", "src", "10.60.0.1",
                      "metric", "7"}));

    auto iface = Configure(sys, tun.Index(), P("10.77.0.2/32"), 1400, {});
    ASSERT_TRUE(iface) << iface.error().Text();
    auto& bypass = dynamic_cast<Bypasser&>(**iface);
    auto phys = bypass.SetBypass({A("10.50.0.2"), A("10.50.0.1"), A("2001:db8::1"), A("0.0.0.0")});
    ASSERT_TRUE(phys) << phys.error().Text();
    std::uint32_t veth = if_nametoindex(Name("p").c_str());
    EXPECT_EQ(*phys, (Physical{veth, veth, A("10.201.0.1"), A("10.201.0.2"), Name("p")}));
    EXPECT_EQ(RoutesOn(*sys, veth), (std::vector<std::string>{"0.0.0.0/0 via 10.201.0.1 metric 100",
                                                               "10.201.0.0/24 via - metric 0",
                                                               "10.50.0.1/32 via 10.201.0.1 metric 0",
                                                               "10.50.0.2/32 via 10.201.0.1 metric 0"}));
    EXPECT_EQ(RoutesOn(*sys, other.Index()), (std::vector<std::string>{"0.0.0.0/0 via - metric 5",
                                                                        "10.60.0.0/24 via - metric 0"}));

    // A new gateway: every bypass route moves to it.
    ASSERT_TRUE(Exec({"ip", "route", "replace", "default", "via", "10.201.0.254", "dev", Name("p"), "metric", "100"}));
    phys = bypass.SetBypass({A("10.50.0.1"), A("10.50.0.2")});
    ASSERT_TRUE(phys) << phys.error().Text();
    EXPECT_EQ(phys->NextHop, A("10.201.0.254"));
    EXPECT_EQ(RoutesOn(*sys, veth), (std::vector<std::string>{"0.0.0.0/0 via 10.201.0.254 metric 100",
                                                               "10.201.0.0/24 via - metric 0",
                                                               "10.50.0.1/32 via 10.201.0.254 metric 0",
                                                               "10.50.0.2/32 via 10.201.0.254 metric 0"}));

    // Close removes the bypass routes and gives the other VPN its route back.
    ASSERT_TRUE((*iface)->Close());
    EXPECT_EQ(RoutesOn(*sys, veth), (std::vector<std::string>{"0.0.0.0/0 via 10.201.0.254 metric 100",
                                                               "10.201.0.0/24 via - metric 0"}));
    EXPECT_EQ(RoutesOn(*sys, other.Index()), (std::vector<std::string>{"0.0.0.0/0 via - metric 5",
                                                                        "10.50.0.1/32 via - metric 7",
                                                                        "10.60.0.0/24 via - metric 0"}));
    auto routes = sys->Routes().value();
    auto back = std::find_if(routes.begin(), routes.end(),
                             [&](const Route& r) { return r.dst == P("10.50.0.1/32") && r.luid == other.Index(); });
    ASSERT_NE(back, routes.end());
    EXPECT_EQ(back->protocol, 99);
    EXPECT_EQ(back->source, A("10.60.0.1"));
  });
}

TEST_F(Namespaced, HalfDefaultRoutesOfAnotherTun) {
  PhysicalLink();
  ns_->Within([&] {
    Tun tun(Name("t")), other(Name("o"));
    ASSERT_NE(tun.Index(), 0u);
    ASSERT_NE(other.Index(), 0u);
    ASSERT_TRUE(Exec({"ip", "link", "set", Name("o"), "up"}));
    auto sys = Sys();
    ASSERT_TRUE(sys);
    auto iface = Configure(sys, tun.Index(), P("10.77.0.2/32"), 1400, {});
    ASSERT_TRUE(iface) << iface.error().Text();
    ASSERT_TRUE(dynamic_cast<Metricer&>(**iface).SetMetric(100));
    ASSERT_TRUE((*iface)->SetRoutes(halfDefaultRoutes()));
    auto& capture = dynamic_cast<Capturer&>(**iface);
    EXPECT_EQ(capture.CapturedBy().value(), Captor{});

    struct Case {
      std::uint32_t priority;
      bool captured;
    } cases[] = {{50, true}, {100, false}, {101, false}};
    for (const auto& c : cases) {
      for (const Prefix& p : halfDefaultRoutes()) ASSERT_TRUE(sys->AddRoute({p, other.Index(), {}, c.priority}));
      auto got = capture.CapturedBy();
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, (c.captured ? Captor{other.Index(), Name("o")} : Captor{})) << c.priority;
      for (const Prefix& p : halfDefaultRoutes()) ASSERT_TRUE(sys->DeleteRoute({p, other.Index(), {}, 0}));
    }
    ASSERT_TRUE((*iface)->Close());
  });
}

// Another VPN that captures through a policy rule and a table of its own, as
// `ip rule` sets it up, is reported; wg-quick's main-first rule keeps the
// half-default routes ahead of it.
TEST_F(Namespaced, CaptureThroughAPolicyRule) {
  PhysicalLink();
  ns_->Within([&] {
    Tun tun(Name("t")), other(Name("o"));
    ASSERT_NE(tun.Index(), 0u);
    ASSERT_NE(other.Index(), 0u);
    ASSERT_TRUE(Exec({"ip", "link", "set", Name("o"), "up"}));
    auto sys = Sys();
    ASSERT_TRUE(sys);
    auto iface = Configure(sys, tun.Index(), P("10.77.0.2/32"), 1400, {});
    ASSERT_TRUE(iface) << iface.error().Text();
    ASSERT_TRUE((*iface)->SetRoutes(halfDefaultRoutes()));
    auto& capture = dynamic_cast<Capturer&>(**iface);

    ASSERT_TRUE(Exec({"ip", "route", "add", "default", "dev", Name("o"), "table", "51820"}));
    EXPECT_EQ(capture.CapturedBy().value(), Captor{}) << "a table no rule points at";
    ASSERT_TRUE(Exec({"ip", "rule", "add", "pref", "100", "fwmark", "0x10", "lookup", "51820"}));
    EXPECT_EQ(capture.CapturedBy().value(), Captor{}) << "a rule for marked packets only";
    ASSERT_TRUE(Exec({"ip", "rule", "add", "pref", "200", "not", "fwmark", "0xca6c", "lookup", "51820"}));
    auto rules = sys->Rules();
    ASSERT_TRUE(rules) << rules.error().Text();
    EXPECT_NE(std::find(rules->begin(), rules->end(), Rule{200, 51820, true, -1}), rules->end());
    EXPECT_NE(std::find(rules->begin(), rules->end(), Rule{100, 51820, false, -1}), rules->end());
    EXPECT_EQ(capture.CapturedBy().value(), (Captor{other.Index(), Name("o")}));
    ASSERT_TRUE(Exec({"ip", "rule", "add", "pref", "150", "table", "main", "suppress_prefixlength", "0"}));
    EXPECT_EQ(capture.CapturedBy().value(), Captor{});
    ASSERT_TRUE((*iface)->Close());
  });
}

}  // namespace
}  // namespace velmo::netcfg
