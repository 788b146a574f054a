// For tests only: two network namespaces joined by a veth pair, with the echo
// responder started inside the server namespace. Nothing is created in the
// namespace the tests run in; the code under test runs on a thread that has
// entered the client namespace. Everything made here is removed again by the
// destructor, and namespaces left by an earlier run that died are removed by
// the next one.
//
//   client  10.77.0.1/24  198.51.100.1/24  fd77::1/64  2001:db8:77::1/64
//   server  10.77.0.2/24  198.51.100.2/24  fd77::2/64  2001:db8:77::2/64
//   203.0.113.0/24 and 2001:db8:9::/64 are routed through the server into
//   its TUN device (see StartEchoTUN), where velmo-echo answers ICMP echo.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

class Net {
 public:
  // tag names the test program (the package); it starts every name made here.
  explicit Net(const std::string& tag) : tag_(tag) {
    RemoveStale();
    static std::atomic<int> counter{0};
    std::string base = tag_ + std::to_string(::getpid()) + "n" + std::to_string(++counter);
    client_ = base + "c";
    server_ = base + "s";
    std::string id = std::to_string(::getpid() % 1000000) + "n" + std::to_string(counter.load());
    tun_ = "t" + id;
    const std::string a = "v" + id + "a", b = "v" + id + "b";
    ok_ = Sh("ip netns add " + client_) && Sh("ip netns add " + server_) &&
          Sh("ip -n " + client_ + " link add " + a + " address 02:00:00:77:00:01 type veth peer name " + b +
             " address 02:00:00:77:00:02 netns " + server_) &&
          Sh("ip -n " + client_ + " link set lo up") && Sh("ip -n " + server_ + " link set lo up") &&
          // No duplicate address detection: the link-local addresses would
          // hold neighbour discovery, and so the first second of IPv6, back.
          Sh("ip netns exec " + client_ + " sysctl -qw net.ipv6.conf." + a + ".accept_dad=0") &&
          Sh("ip netns exec " + server_ + " sysctl -qw net.ipv6.conf." + b + ".accept_dad=0") &&
          Sh("ip -n " + client_ + " addr add 10.77.0.1/24 dev " + a) &&
          Sh("ip -n " + client_ + " addr add 198.51.100.1/24 dev " + a) &&
          Sh("ip -n " + client_ + " addr add fd77::1/64 dev " + a + " nodad") &&
          Sh("ip -n " + client_ + " addr add 2001:db8:77::1/64 dev " + a + " nodad") &&
          Sh("ip -n " + server_ + " addr add 10.77.0.2/24 dev " + b) &&
          Sh("ip -n " + server_ + " addr add 198.51.100.2/24 dev " + b) &&
          Sh("ip -n " + server_ + " addr add fd77::2/64 dev " + b + " nodad") &&
          Sh("ip -n " + server_ + " addr add 2001:db8:77::2/64 dev " + b + " nodad") &&
          Sh("ip -n " + client_ + " link set " + a + " up") && Sh("ip -n " + server_ + " link set " + b + " up") &&
          // Fixed neighbours: the first IPv6 neighbour discovery on a fresh
          // veth takes about a second, longer than some of the time-outs.
          Neigh(client_, a, {"10.77.0.2", "198.51.100.2", "fd77::2", "2001:db8:77::2"}, "02:00:00:77:00:02") &&
          Neigh(server_, b, {"10.77.0.1", "198.51.100.1", "fd77::1", "2001:db8:77::1"}, "02:00:00:77:00:01") &&
          Sh("ip -n " + client_ + " route add 203.0.113.0/24 via 10.77.0.2") &&
          Sh("ip -n " + client_ + " route add 2001:db8:9::/64 via fd77::2") &&
          Sh("ip netns exec " + server_ + " sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1");
  }

  ~Net() {
    for (pid_t p : procs_) Stop(p);
    Sh("ip netns del " + client_ + " 2>/dev/null");
    Sh("ip netns del " + server_ + " 2>/dev/null");
  }

  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Client() const { return client_; }
  const std::string& Server() const { return server_; }
  const std::string& Tun() const { return tun_; }

  // Lets the unprivileged ICMP ping socket be opened in the client namespace.
  bool AllowPingSockets() { return Sh("ip netns exec " + client_ + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'"); }

  // Starts velmo-echo in the server namespace and waits for its "ready" line.
  bool StartEcho(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {"ip", "netns", "exec", server_, VELMO_ECHO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execvp("ip", cargv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    procs_.push_back(pid);
    std::string seen;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      ready = seen.find("ready\n") != std::string::npos;
    }
    ::close(out[0]);
    if (!ready) std::fprintf(stderr, "velmo-echo did not start: %s\n", seen.c_str());
    return ready;
  }

  // velmo-echo answering ICMP echo on the server's TUN device, with the
  // test ranges routed into it.
  bool StartEchoTUN(const std::string& options) {
    return StartEcho({"--tun", tun_ + options}) && Sh("ip -n " + server_ + " route add 203.0.113.0/24 dev " + tun_) &&
           Sh("ip -n " + server_ + " route add 2001:db8:9::/64 dev " + tun_);
  }

  // Runs fn on a thread inside the client namespace and gives its result.
  template <class F>
  auto InClient(F&& fn) -> decltype(fn()) {
    std::optional<decltype(fn())> out;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        // Never run the code under test outside the test's namespace.
        std::perror("setns");
        std::abort();
      }
      ::close(fd);
      out.emplace(fn());
    });
    t.join();
    return std::move(*out);
  }

  static bool Sh(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return rc == 0;
  }

 private:
  static void Stop(pid_t p) {
    ::kill(p, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(p, nullptr, WNOHANG) == p) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }

  static bool Neigh(const std::string& ns, const std::string& dev, std::initializer_list<const char*> ips, const char* mac) {
    for (const char* ip : ips)
      if (!Sh("ip -n " + ns + " neigh replace " + ip + " lladdr " + mac + " dev " + dev + " nud permanent")) return false;
    return true;
  }

  // Namespaces of this tag whose test program is no longer running.
  void RemoveStale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(tag_, 0) != 0) continue;
      std::string rest = name.substr(tag_.size());
      auto n = rest.find('n');
      if (n == 0 || n == std::string::npos) continue;
      std::string pid = rest.substr(0, n);
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::filesystem::exists("/proc/" + pid)) continue;
      Sh("ip netns del " + name + " 2>/dev/null");
    }
  }

  std::string tag_, client_, server_, tun_;
  std::vector<pid_t> procs_;
  bool ok_ = false;
};

}  // namespace velmo::testnet
