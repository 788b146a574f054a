// velmo-shim: a lossy, delaying, duplicating UDP relay between the two ends
// of a tunnel, for tests and benchmarks on machines without netem.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <queue>

#include "base/strings.h"
#include "flags.h"
#include "shim.h"

using namespace velmo;
using namespace velmo::shim;

namespace {

// The handler does nothing but set this flag, which is of the type a signal handler may write. The
// main loop tests it once per turn.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  IPAddr a = ap.Addr().Unmap();
  if (a.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.Port());
    std::memcpy(&s->sin_addr, a.Bytes(), 4);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ap.Port());
  std::memcpy(&s->sin6_addr, a.As16().data(), 16);
  return sizeof *s;
}

// The reverse of ToSockaddr; an IPv4-mapped IPv6 sender comes back as plain IPv4.
AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return AddrPort(IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&s->sin_addr)), ntohs(s->sin_port));
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &s->sin6_addr, 16);
  return AddrPort(IPAddr::V6(b).Unmap(), ntohs(s->sin6_port));
}

// Returns a bound socket or -1. It must be non-blocking, because drain reads until recvfrom fails.
int Socket(const AddrPort& bind_to) {
  IPAddr a = bind_to.Addr().Unmap();
  int fd = ::socket(a.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Asks for 4 MiB buffers to ride out bursts. The FORCE options need CAP_NET_ADMIN; their results
  // are ignored, so without it the socket keeps its default sizes.
  int sz = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(AddrPort(a, bind_to.Port()), ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A datagram waiting for its delay. Ordering by due and then by seq keeps datagrams with the same
// due time in the order they were queued; std::greater in the queue puts the earliest on top.
struct Pending {
  MonoTime due;
  std::uint64_t seq;
  Via via;
  std::vector<std::uint8_t> bytes;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

// Writes a temporary file and renames it over path, so a reader sees either the old counters or
// the new ones, not half a line. The inner block closes the stream before the rename.
void WriteStats(const std::string& path, const Counters& n) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << n.Text() << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!flags) {
    std::cerr << "velmo-shim: " << flags.error().Text() << "\n\n" << kUsage;
    return 2;
  }
  if (flags->help) {
    std::cout << kUsage;
    return 0;
  }
  int down_fd = Socket(flags->listen);
  // The upstream socket has to be of the upstream's family; port 0 lets the kernel choose the
  // port.
  AddrPort up_local(flags->upstream.Addr().Unmap().Is4() ? IPAddr::V4(0, 0, 0, 0) : *IPAddr::Parse("::"), 0);
  int up_fd = Socket(up_local);
  int relay_fd = flags->relay.IsValid() ? Socket(flags->relay) : -1;
  if (down_fd < 0 || up_fd < 0 || (flags->relay.IsValid() && relay_fd < 0)) {
    std::cerr << "velmo-shim: socket: " << std::strerror(errno) << "\n";
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  Shim shim(flags->config);
  sockaddr_storage upstream_sa;
  socklen_t upstream_len = ToSockaddr(flags->upstream, upstream_sa);
  AddrPort client;
  sockaddr_storage client_sa{};
  socklen_t client_len = 0;

  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  std::uint64_t seq = 0;
  std::vector<Action> actions;
  std::vector<std::uint8_t> buf(65536);
  // Due at once, so the stats file appears on the first turn of the loop, when the sockets are
  // already bound. Testbed::Start waits for that file as its sign of readiness.
  MonoTime next_stats = std::chrono::steady_clock::now();

  // Until a client is known, datagrams for it are dropped here, although Plan has already counted
  // them as out.
  auto send_now = [&](Via via, std::span<std::uint8_t> d) {
    if (via == Via::Upstream) {
      ::sendto(up_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&upstream_sa), upstream_len);
    } else if (client_len > 0) {
      int fd = via == Via::RelayToClient ? relay_fd : down_fd;
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_sa), client_len);
    }
  };
  auto handle = [&](From from, std::span<std::uint8_t> d, MonoTime now) {
    actions.clear();
    shim.Plan(from, d, actions);
    for (const auto& a : actions) {
      // An undelayed original is changed and sent in place. Copies built afterwards start from
      // those changed bytes, which does no harm because a marked copy sets the bit again itself.
      if (a.after.count() == 0 && !a.copy) {
        Shim::Apply(a, d);
        send_now(a.via, d);
        continue;
      }
      // Delayed datagrams need their own bytes, since the next recvfrom overwrites buf.
      std::vector<std::uint8_t> bytes(d.begin(), d.end());
      Shim::Apply(a, bytes);
      if (a.after.count() == 0)
        send_now(a.via, bytes);
      else
        queue.push({now + a.after, seq++, a.via, std::move(bytes)});
    }
  };
  auto drain = [&](int fd, From from) {
    // The cap of 256 reads per call lets a busy socket give way to the due queue and the other
    // sockets.
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) return;
      // The first datagram on the listen socket fixes the client's address for the whole run;
      // relay traffic doesn't set it.
      if (from == From::Client && client_len == 0) {
        client = FromSockaddr(ss);
        client_len = ToSockaddr(client, client_sa);
      }
      handle(from, std::span<std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), std::chrono::steady_clock::now());
    }
  };

  while (!g_stop) {
    MonoTime now = std::chrono::steady_clock::now();
    while (!queue.empty() && queue.top().due <= now) {
      // top() is const, hence the cast. Moving empties only bytes; due and seq, which order the
      // heap, stay intact for pop.
      Pending p = std::move(const_cast<Pending&>(queue.top()));
      queue.pop();
      send_now(p.via, p.bytes);
    }
    if (now >= next_stats) {
      WriteStats(flags->stats, shim.Count());
      next_stats = now + std::chrono::milliseconds(500);
    }
    // Everything due by now has been sent, so wake lies after now and the wait isn't negative.
    // next_stats limits it to 500 ms, which also bounds how long a signal landing just before
    // ppoll goes unnoticed. A wait of 2300 us becomes 0 s and 2300000 ns.
    MonoTime wake = next_stats;
    if (!queue.empty() && queue.top().due < wake) wake = queue.top().due;
    auto wait_us = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
    timespec ts{static_cast<time_t>(wait_us / 1000000), static_cast<long>((wait_us % 1000000) * 1000)};
    pollfd fds[3] = {{down_fd, POLLIN, 0}, {up_fd, POLLIN, 0}, {relay_fd, POLLIN, 0}};
    int r = ::ppoll(fds, relay_fd >= 0 ? 3 : 2, &ts, nullptr);
    if (r < 0) {
      // A signal interrupts the wait; going round again lets the loop condition see g_stop.
      if (errno == EINTR) continue;
      std::cerr << "velmo-shim: poll: " << std::strerror(errno) << "\n";
      return 1;
    }
    if (fds[0].revents & POLLIN) drain(down_fd, From::Client);
    if (fds[1].revents & POLLIN) drain(up_fd, From::Server);
    if (relay_fd >= 0 && (fds[2].revents & POLLIN)) drain(relay_fd, From::RelayClient);
  }
  // Datagrams still queued are discarded at exit, though the counters already include them as out.
  WriteStats(flags->stats, shim.Count());
  std::cout << shim.Count().Text() << std::endl;
  return 0;
}
