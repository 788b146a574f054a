// velmo-echo: see kUsage in options.cpp.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>

#include "base/strings.h"
#include "echo.h"
#include "probe/hostport.h"

namespace velmo::echo {
namespace {

using Steady = std::chrono::steady_clock;

struct Open {
  Listener l;
  int fd = -1;
  // Counts only packets that got a reply built, dropped ones included; it is the request number
  // that Drops and the spike test work from.
  std::uint64_t seen = 0;
};

struct Due {
  Steady::time_point at;
  std::uint64_t order;  // keeps replies of equal time in arrival order
  std::size_t listener;
  std::vector<std::uint8_t> data;
  sockaddr_storage to{};
  socklen_t to_len = 0;
  // Used through std::greater, which puts the earliest reply on top of the priority queue instead
  // of the latest.
  bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
};

// Reads errno, so it must run before any call that may change it; the error paths below build
// their message before they close the descriptor.
std::string Errno(const char* what) { return Cat(what, ": ", std::strerror(errno)); }

// Opens a bound socket and writes the address really in use to bound. With port 0 the kernel picks
// a port, and only getsockname tells which one.
Result<int> OpenUDP(const std::string& where, std::string& bound) {
  auto hp = probe::SplitHostPort(where);
  if (!hp) return Fail(hp.error());
  auto ip = IPAddr::Parse(hp->host);
  if (!ip) return Fail(Errc::Invalid, Cat("udp ", where, ": the host must be an IP address"));
  IPAddr a = ip->Unmap();
  int fd = ::socket(a.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errc::IO, Errno("socket"));
  sockaddr_storage ss{};
  socklen_t len;
  if (a.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(hp->port);
    std::memcpy(&sa->sin_addr, a.Bytes(), 4);
    len = sizeof *sa;
  } else {
    // Without this an IPv6 wildcard listener could also claim the IPv4 port and clash with an IPv4
    // listener on the same port.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(hp->port);
    std::memcpy(&sa->sin6_addr, a.Bytes(), 16);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    auto e = Errno(Cat("bind ", where).c_str());
    ::close(fd);
    return Fail(Errc::IO, e);
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::uint16_t port = a.Is4() ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  bound = AddrPort(a, port).ToString();
  return fd;
}

Result<int> OpenTUN(const std::string& name) {
  // IFNAMSIZ includes the terminating null, so a name has at most 15 characters.
  if (name.size() >= IFNAMSIZ) return Fail(Errc::Invalid, Cat("tun ", name, ": name too long"));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Errc::IO, Errno("open /dev/net/tun"));
  ifreq ifr{};
  // IFF_NO_PI leaves out the extra header before each packet, so reads and writes carry bare IP
  // packets, the form ICMPReply takes and returns.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = Errno(Cat("tun ", name, ": TUNSETIFF").c_str());
    ::close(fd);
    return Fail(Errc::IO, e);
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Interface flags are changed through an ordinary socket, not the TUN descriptor. The present
  // flags are read first so that setting the interface up keeps the others; ifr still carries the
  // device name from TUNSETIFF.
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  // Built before close(s), which could overwrite errno; the text is used only when up is false.
  auto e = Errno(Cat("tun ", name, ": up").c_str());
  if (s >= 0) ::close(s);
  if (!up) {
    ::close(fd);
    return Fail(Errc::IO, e);
  }
  return fd;
}

// Opens every listener, then runs one loop on a single thread: wait for input, a signal or the
// earliest delayed reply, answer or queue what came in, then send what has fallen due. Returns 1
// when a listener can't be opened or polling fails, 0 after SIGTERM or SIGINT.
int Serve(const Options& o) {
  std::vector<Open> open;
  for (const auto& l : o.listeners) {
    std::string bound = l.where;
    auto fd = l.kind == Listener::UDP ? OpenUDP(l.where, bound) : OpenTUN(l.where);
    if (!fd) {
      std::fprintf(stderr, "velmo-echo: %s\n", fd.error().Text().c_str());
      return 1;
    }
    open.push_back(Open{l, *fd});
    std::printf("%s %s\n", l.kind == Listener::UDP ? "udp" : "tun", bound.c_str());
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // The signals must be blocked, or their default action would end the process before signalfd
  // could report them. "ready" is printed after this and flushed, so a parent reading a pipe sees
  // it at once and may signal from then on.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937_64 rng(o.seed);
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  std::uint64_t order = 0;
  std::vector<std::uint8_t> buf(65536);

  // Sending is best effort: the result is ignored, so a reply the socket can't take at once is
  // lost rather than holding up the loop.
  auto send = [&](const Due& d) {
    const Open& op = open[d.listener];
    if (op.l.kind == Listener::UDP)
      ::sendto(op.fd, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&d.to), d.to_len);
    else
      [[maybe_unused]] auto n = ::write(op.fd, d.data.data(), d.data.size());
  };

  std::vector<pollfd> fds;
  // fds[i] belongs to open[i], and the signal descriptor stays last; the loop below relies on
  // both.
  for (const auto& op : open) fds.push_back({op.fd, POLLIN, 0});
  fds.push_back({sfd, POLLIN, 0});
  for (;;) {
    timespec ts{}, *tp = nullptr;
    if (!due.empty()) {
      // A reply already overdue gives a negative difference, which ppoll would reject, so it is
      // raised to zero. A wait of 1.5 s becomes tv_sec 1 and tv_nsec 500000000. With nothing
      // queued, tp stays null and ppoll waits without limit.
      auto left = std::max(due.top().at - Steady::now(), Steady::duration::zero());
      ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
      ts.tv_nsec = static_cast<long>((left - std::chrono::seconds(ts.tv_sec)).count());
      tp = &ts;
    }
    int n = ::ppoll(fds.data(), fds.size(), tp, nullptr);
    if (n < 0 && errno != EINTR) {
      std::perror("velmo-echo: poll");
      return 1;
    }
    // A signal ends the loop before any input is read, and replies still queued are discarded.
    if (fds.back().revents) break;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Open& op = open[i];
      Due d;
      d.listener = i;
      // recvfrom takes the room available here and replaces it with the sender's real address
      // length, which send later passes on.
      d.to_len = sizeof d.to;
      ssize_t got = op.l.kind == Listener::UDP
                        ? ::recvfrom(op.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&d.to), &d.to_len)
                        : ::read(op.fd, buf.data(), buf.size());
      if (got <= 0) continue;
      std::vector<std::uint8_t> in(buf.begin(), buf.begin() + got);
      if (op.l.kind == Listener::UDP) {
        AddrPort from;
        if (d.to.ss_family == AF_INET) {
          auto* sa = reinterpret_cast<sockaddr_in*>(&d.to);
          from = AddrPort(IPAddr::V4Bytes(reinterpret_cast<std::uint8_t*>(&sa->sin_addr)), ntohs(sa->sin_port));
        } else {
          auto* sa = reinterpret_cast<sockaddr_in6*>(&d.to);
          std::array<std::uint8_t, 16> b{};
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          from = AddrPort(IPAddr::V6(b), ntohs(sa->sin6_port));
        }
        d.data = UDPReply(op.l.how, std::move(in), from);
      } else {
        d.data = ICMPReply(op.l.how, in);
      }
      // An empty reply means the packet was no request; it is skipped before the count, so stray
      // traffic doesn't shift which request is the Nth.
      if (d.data.empty()) continue;
      ++op.seen;
      bool drop = Drops(op.l.how, op.seen, rng);
      if (o.verbose) std::fprintf(stderr, "velmo-echo: %s request %llu%s\n", op.l.where.c_str(), static_cast<unsigned long long>(op.seen), drop ? " dropped" : "");
      if (drop) continue;
      // With spike_every = 10, requests 10, 20 and 30 wait for spike and the rest for delay.
      // Dropped requests have used up their number too, so a dropped 10th request means no spike
      // until the 20th.
      const auto delay = op.l.how.spike_every > 0 && op.seen % op.l.how.spike_every == 0 ? op.l.how.spike : op.l.how.delay;
      // Replies without delay skip the queue and may overtake earlier ones still waiting there.
      if (delay <= std::chrono::nanoseconds::zero()) {
        send(d);
        continue;
      }
      d.at = Steady::now() + delay;
      d.order = order++;
      due.push(std::move(d));
    }
    auto now = Steady::now();
    // Also runs when ppoll merely timed out, which is how delayed replies leave while no input
    // arrives. The reply is sent before pop because top only refers to the queue's own element.
    while (!due.empty() && due.top().at <= now) {
      send(due.top());
      due.pop();
    }
  }
  for (auto& op : open) ::close(op.fd);
  return 0;
}

}  // namespace
}  // namespace velmo::echo

int main(int argc, char** argv) {
  bool help = false;
  auto o = velmo::echo::ParseArgs(argc, argv, help);
  // Help is tested before the result, so it prints to stdout and exits 0; bad arguments print the
  // usage to stderr and exit 2.
  if (help) {
    std::fputs(velmo::echo::kUsage, stdout);
    return 0;
  }
  if (!o) {
    std::fprintf(stderr, "velmo-echo: %s\n%s", o.error().Text().c_str(), velmo::echo::kUsage);
    return 2;
  }
  return velmo::echo::Serve(*o);
}
