// The cost of the owner lookup of a new socket, as the split device's
// resolver pays it for a new flow: the TCP table read again (Refresh) and
// the new connection's owner looked up, with 0, 2,000 and 10,000 other TCP
// sockets open on the computer (loopback connections held by a child
// process, both ends counted; the new ones are this process's), and then
// with 2,000 and 10,000 held by this process itself, the new connection on
// descriptor numbers not used before ("new numbers") and on the numbers of
// the one closed just before ("reused numbers"). Before each count's figures
// the tables are read once, as the system side does when it is made. Prints
// and writes the median and worst of 25 lookups per count.
//
//   build/src/split/split_owners_bench [OUT]
//
// OUT defaults to build/bench/owners.txt.
#include <netinet/in.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/strings.h"
#include "probe/conn_linux.h"
#include "split/syscore.h"

using namespace velmo;
using Steady = std::chrono::steady_clock;

namespace {

// A loopback listener; its port.
int Listener(std::uint16_t* port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort(IPAddr::V4(127, 0, 0, 1), 0), ss);
  if (::bind(l, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l, 4096) != 0) return -1;
  len = sizeof ss;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = probe::FromSockaddr(ss).Port();
  return l;
}

struct Conn {
  int client = -1, server = -1;
  AddrPort local, remote;  // the client's
};

// One loopback connection to the listener: two sockets.
bool Connect(int l, std::uint16_t port, Conn& c) {
  c.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort(IPAddr::V4(127, 0, 0, 1), port), ss);
  if (::connect(c.client, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  c.server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  if (c.server < 0) return false;
  len = sizeof ss;
  ::getsockname(c.client, reinterpret_cast<sockaddr*>(&ss), &len);
  c.local = probe::FromSockaddr(ss);
  c.remote = AddrPort(IPAddr::V4(127, 0, 0, 1), port);
  return true;
}

void Close(Conn& c) {
  ::close(c.client);
  ::close(c.server);
}

// 25 lookups of a new connection of this process's, each closed at once
// (its numbers reused by the next) or kept until the end (each on new
// numbers); prints the figures after label. False when no connection could
// be made.
bool Measure(const std::string& label, int l, std::uint16_t port, bool reuse,
             const std::function<void(const std::string&)>& line) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  split::SystemCore core(split::SystemSources(), Logger());
  (void)procnet::TCP();  // the first read, as the system side makes it
  std::vector<double> ms;
  std::vector<Conn> kept;
  int wrong = 0;
  for (int i = 0; i < 25; ++i) {
    Conn c;
    if (!Connect(l, port, c)) return false;
    auto t0 = Steady::now();
    core.Refresh(true, false);
    std::uint32_t pid = core.Owner(6, c.local, c.remote);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    wrong += pid != self;
    if (reuse) Close(c);
    else kept.push_back(c);
  }
  for (Conn& c : kept) Close(c);
  std::sort(ms.begin(), ms.end());
  line(Cat(label, " median_ms=", FormatDouble(ms[ms.size() / 2]), " worst_ms=", FormatDouble(ms.back()),
           wrong ? Cat(" wrong_owner=", wrong) : std::string(), "\n"));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : VELMO_BENCH_OUT;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  std::ostringstream text;
  auto line = [&](const std::string& l) {
    std::cout << l << std::flush;
    text << l;
  };
  line("owner lookup of a new TCP socket: Refresh of the TCP table and Owner (median and worst of 25, ms)\n");

  std::uint16_t port = 0;
  int l = Listener(&port);
  if (l < 0) {
    std::cerr << "no loopback listener\n";
    return 1;
  }
  pid_t holder = -1;
  for (std::size_t sockets : {0u, 2000u, 10000u}) {
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      holder = -1;
    }
    if (sockets > 0) {
      // The others' holder makes its connections and says so on a pipe.
      int ready[2];
      if (::pipe(ready) != 0) return 1;
      holder = ::fork();
      if (holder == 0) {
        std::vector<Conn> others(sockets / 2);
        for (Conn& c : others)
          if (!Connect(l, port, c)) _exit(1);
        (void)!::write(ready[1], "k", 1);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char k = 0;
      if (::read(ready[0], &k, 1) != 1) {
        std::cerr << "the holder of the other sockets failed (raise the descriptor limit)\n";
        return 1;
      }
      ::close(ready[0]);
    }
    if (!Measure(Cat("other_sockets=", sockets), l, port, true, line)) return 1;
  }
  if (holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    holder = -1;
  }
  for (std::size_t sockets : {2000u, 10000u}) {
    std::vector<Conn> others(sockets / 2);
    for (Conn& c : others)
      if (!Connect(l, port, c)) {
        std::cerr << "could not open the other sockets (raise the descriptor limit)\n";
        return 1;
      }
    for (bool reuse : {false, true})
      if (!Measure(Cat("own_sockets=", sockets, reuse ? " reused_numbers" : " new_numbers"), l, port, reuse, line))
        return 1;
    for (Conn& c : others) Close(c);
  }
  ::close(l);

  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  std::ofstream(out) << text.str();
  return 0;
}
