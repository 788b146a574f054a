// For tests only: two network namespaces joined by a veth pair, with the echo
// responder started inside the server namespace. Nothing is created in the
// namespace the tests run in; the code under test runs on a thread that has
// entered the client namespace. Everything made here is removed again when
// the Net goes out of scope.
//
//   client  10.77.0.1/24  198.51.100.1/24  fd77::1/64  2001:db8:77::1/64
//   server  10.77.0.2/24  198.51.100.2/24  fd77::2/64  2001:db8:77::2/64
//   203.0.113.0/24 and 2001:db8:9::/64 are routed through the server into
//   its TUN device (StartEchoTUN), where velmo-echo answers ICMP echo.
//
// The path of velmo-echo comes from VELMO_ECHO_BIN when the test program
// defines it, else from the build tree's layout beside the test program.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "testing/netns.h"

namespace velmo::testnet {

inline constexpr const char* kClient4 = "10.77.0.1";
inline constexpr const char* kServer4 = "10.77.0.2";
inline constexpr const char* kClientPublic4 = "198.51.100.1";
inline constexpr const char* kServerPublic4 = "198.51.100.2";
inline constexpr const char* kClient6 = "fd77::1";
inline constexpr const char* kServer6 = "fd77::2";
inline constexpr const char* kServerPublic6 = "2001:db8:77::2";
inline constexpr const char* kTunTarget4 = "203.0.113.9";
inline constexpr const char* kTunTarget6 = "2001:db8:9::9";

inline std::string EchoBinary() {
#ifdef VELMO_ECHO_BIN
  return VELMO_ECHO_BIN;
#else
  // <build>/src/<package>/<package>_test -> <build>/tools/velmo-echo/velmo-echo
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path().parent_path() / "tools" / "velmo-echo" / "velmo-echo").string();
#endif
}

class Net {
 public:
  // tag: at most three characters, naming the test program.
  explicit Net(const std::string& tag) {
    static std::atomic<int> counter{0};
    int n = ++counter;
    ok_ = Build(tag, n);
    if (!ok_) std::fprintf(stderr, "test network: %s\n", error_.c_str());
  }

  bool Ok() const { return ok_; }
  const std::string& Why() const { return error_; }
  const std::string& Tun() const { return tun_; }
  const testing::Netns& Client() const { return *client_; }
  const testing::Netns& Server() const { return *server_; }

  // Lets the unprivileged ICMP ping socket be opened in the client namespace.
  bool AllowPingSockets() { return Do(*client_, {"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}); }

  // Starts velmo-echo in the server namespace and waits for its "ready" line.
  bool StartEcho(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {EchoBinary()};
    if (!std::filesystem::exists(argv[0])) return Failed("no velmo-echo at " + argv[0] + ": build the velmo-echo target");
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = server_->Start(argv);
    if (!p) return Failed(p.error().Text());
    for (int i = 0; i < 500; ++i) {
      if ((*p)->Output().find("ready\n") != std::string::npos) {
        procs_.push_back(std::move(*p));
        return true;
      }
      if (!(*p)->Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Failed("velmo-echo did not start: " + (*p)->Output());
  }

  // velmo-echo answering ICMP echo on the server's TUN device ("," and its
  // options follow the name), with the test ranges routed into it.
  bool StartEchoTUN(const std::string& options) {
    return StartEcho({"--tun", tun_ + options}) && Do(*server_, {"ip", "route", "add", "203.0.113.0/24", "dev", tun_}) &&
           Do(*server_, {"ip", "route", "add", "2001:db8:9::/64", "dev", tun_});
  }

  // Runs fn on a thread inside the client namespace and gives its result.
  template <class F>
  auto InClient(F&& fn) -> decltype(fn()) {
    std::optional<decltype(fn())> out;
    auto r = client_->Do([&] { out.emplace(fn()); });
    if (!r || !out) {
      // Never run the code under test outside the test's namespace.
      std::fprintf(stderr, "enter the client namespace: %s\n", r ? "no result" : r.error().Text().c_str());
      std::abort();
    }
    return std::move(*out);
  }

 private:
  bool Failed(const std::string& why) {
    error_ = why;
    std::fprintf(stderr, "test network: %s\n", why.c_str());
    return false;
  }
  bool Do(const testing::Netns& ns, const std::vector<std::string>& argv) {
    auto r = ns.RunOk(argv);
    return r ? true : Failed(r.error().Text());
  }

  bool Build(const std::string& tag, int n) {
    auto c = testing::Netns::Create(testing::UniqueName(tag + "c", n));
    if (!c) return Failed(c.error().Text());
    client_ = std::move(*c);
    auto s = testing::Netns::Create(testing::UniqueName(tag + "s", n));
    if (!s) return Failed(s.error().Text());
    server_ = std::move(*s);
    const std::string a = testing::UniqueName(tag + "a", n), b = testing::UniqueName(tag + "b", n);
    tun_ = testing::UniqueName(tag + "t", n);
    auto v = testing::Veth::Create(*client_, a, "10.77.0.1/24", *server_, b, "10.77.0.2/24");
    if (!v) return Failed(v.error().Text());
    veth_ = std::move(*v);
    for (const char* addr : {"198.51.100.1/24", "fd77::1/64", "2001:db8:77::1/64"})
      if (!Do(*client_, Addr(addr, a))) return false;
    for (const char* addr : {"198.51.100.2/24", "fd77::2/64", "2001:db8:77::2/64"})
      if (!Do(*server_, Addr(addr, b))) return false;
    // Fixed neighbours: the first IPv6 neighbour discovery on a fresh veth
    // takes about a second, longer than some of the time-outs.
    auto mac_a = client_->RunOk({"cat", "/sys/class/net/" + a + "/address"});
    auto mac_b = server_->RunOk({"cat", "/sys/class/net/" + b + "/address"});
    if (!mac_a || !mac_b) return Failed("read the veth addresses");
    std::string ma(TrimSpace(*mac_a)), mb(TrimSpace(*mac_b));
    for (const char* ip : {"10.77.0.2", "198.51.100.2", "fd77::2", "2001:db8:77::2"})
      if (!Do(*client_, {"ip", "neigh", "replace", ip, "lladdr", mb, "dev", a, "nud", "permanent"})) return false;
    for (const char* ip : {"10.77.0.1", "198.51.100.1", "fd77::1", "2001:db8:77::1"})
      if (!Do(*server_, {"ip", "neigh", "replace", ip, "lladdr", ma, "dev", b, "nud", "permanent"})) return false;
    return Do(*client_, {"ip", "route", "add", "203.0.113.0/24", "via", "10.77.0.2"}) &&
           Do(*client_, {"ip", "route", "add", "2001:db8:9::/64", "via", "fd77::2"}) &&
           Do(*server_, {"sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"});
  }

  static std::vector<std::string> Addr(const std::string& addr, const std::string& dev) {
    std::vector<std::string> cmd = {"ip", "addr", "add", addr, "dev", dev};
    if (addr.find(':') != std::string::npos) cmd.push_back("nodad");
    return cmd;
  }

  // Destroyed in reverse: the processes first, the namespaces last.
  std::unique_ptr<testing::Netns> client_, server_;
  std::unique_ptr<testing::Veth> veth_;
  std::vector<std::unique_ptr<testing::Process>> procs_;
  std::string tun_, error_;
  bool ok_ = false;
};

}  // namespace velmo::testnet
