// The Linux System: the portable core over procnet, and sockets that leave by
// the physical adapter. Linux steers a socket to an interface with
// SO_BINDTODEVICE (IP_UNICAST_IF does not steer TCP here), and binding the
// adapter's address gives the right source.
#include <net/if.h>
// after net/if.h, which linux/if.h (included by linux/icmp.h) then defers to
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fdwait.h"
#include "base/strings.h"
#include "probe/conn_linux.h"
#include "split/packet.h"
#include "split/syscore.h"
#include "split/system.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

constexpr Duration kEchoDefault = 4s;

// The status numbers an echo failure is reported with (those of the system
// echo call of the other platform, so callers see one set of numbers).
constexpr int kStatusNetUnreachable = 11002, kStatusHostUnreachable = 11003, kStatusProtUnreachable = 11004,
              kStatusPortUnreachable = 11005, kStatusTTLExpired = 11013, kStatusParamProblem = 11015,
              kStatusGeneral = 11050;

int StatusOf(std::uint8_t type, std::uint8_t code) {
  if (type == ICMP_TIME_EXCEEDED) return kStatusTTLExpired;
  if (type == ICMP_PARAMETERPROB) return kStatusParamProblem;
  if (type == ICMP_DEST_UNREACH) switch (code) {
      case ICMP_NET_UNREACH: return kStatusNetUnreachable;
      case ICMP_HOST_UNREACH: return kStatusHostUnreachable;
      case ICMP_PROT_UNREACH: return kStatusProtUnreachable;
      case ICMP_PORT_UNREACH: return kStatusPortUnreachable;
      default: return kStatusHostUnreachable;
    }
  return kStatusGeneral;
}

Error SysError(std::string what, int err) { return Error(probe::ErrcOfErrno(err), Cat(what, ": ", probe::ErrnoText(err))); }

// A socket of the given type bound to the adapter (by name, when index is
// set) and to src.
Result<Socket> OpenOn(int type, int proto, std::uint32_t index, const IPAddr& src, std::string_view what) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0) return Fail(SysError(Cat(what, ": socket"), errno));
  Socket s(fd);
  if (index != 0) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name)) return Fail(SysError(Cat(what, ": interface ", index), errno));
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) < 0)
      return Fail(SysError(Cat(what, ": setsockopt SO_BINDTODEVICE"), errno));
  }
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort(src, 0), ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) return Fail(SysError(Cat(what, ": bind"), errno));
  return s;
}

class LinuxSystem final : public CoreSystem {
 public:
  // The owner tables are read once as the system is made, on a thread of
  // its own (in the maker's network namespace): the first read looks at
  // every process's descriptors, which on a busy computer takes a second
  // or more, and later reads look only for what is new. So the first flows'
  // owners are found at once rather than after that first read.
  explicit LinuxSystem(Logger log) : CoreSystem(SystemSources(), std::move(log)) {
    warm_ = std::thread([] {
      (void)procnet::TCP();
      (void)procnet::UDP();
    });
  }
  ~LinuxSystem() override { warm_.join(); }

  Result<Socket> DialTCP(const Context& ctx, const AddrPort& dst) override { return Dial(ctx, dst, SOCK_STREAM); }
  Result<Socket> DialUDP(const Context& ctx, const AddrPort& dst) override { return Dial(ctx, dst, SOCK_DGRAM); }
  Result<Socket> StartTCP(const AddrPort& dst) override {
    bool done = false;
    return Start(dst, SOCK_STREAM, &done);
  }
  Result<std::vector<std::uint8_t>> Echo(const Context& ctx, const IPAddr& dst, std::uint8_t ttl,
                                         std::span<const std::uint8_t> payload) override;

 private:
  Result<Socket> Dial(const Context& ctx, const AddrPort& dst, int type);
  Result<Socket> Start(const AddrPort& dst, int type, bool* done);

  std::atomic<std::uint16_t> seq_{0};
  std::thread warm_;
};

// The socket is left non-blocking, for the event loop that relays it. A
// connected UDP socket reports an ICMP port-unreachable as ECONNREFUSED on a
// later read, which its reader takes as a lost datagram.
Result<Socket> LinuxSystem::Start(const AddrPort& dst, int type, bool* done) {
  auto [index, src] = AdapterNow();
  if (index == 0 || !src.Is4()) return Fail(Errc::Unavailable, kNoAdapter);
  std::string what = Cat("dial ", type == SOCK_STREAM ? "tcp4 " : "udp4 ", dst);
  auto s = OpenOn(type, 0, index, src, what);
  if (!s) return Fail(s.error());
  int fd = static_cast<int>(s->Handle());
  if (type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort(dst.Addr().Unmap(), dst.Port()), ss);
  *done = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (!*done && errno != EINPROGRESS) return Fail(SysError(Cat(what, ": connect"), errno));
  return std::move(*s);
}

Result<Socket> LinuxSystem::Dial(const Context& ctx, const AddrPort& dst, int type) {
  bool done = false;
  auto s = Start(dst, type, &done);
  if (!s || done) return s;
  std::string what = Cat("dial ", type == SOCK_STREAM ? "tcp4 " : "udp4 ", dst);
  int fd = static_cast<int>(s->Handle());
  auto ev = WaitFd(ctx, fd, POLLOUT);
  if (!ev) return Fail(what, ev.error());
  int err = 0;
  socklen_t elen = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) return Fail(SysError(Cat(what, ": connect"), err));
  return std::move(*s);
}

Result<std::vector<std::uint8_t>> LinuxSystem::Echo(const Context& ctx, const IPAddr& dst, std::uint8_t ttl,
                                                    std::span<const std::uint8_t> payload) {
  auto [index, src] = AdapterNow();
  if (!src.Is4()) return Fail(Errc::Unavailable, kNoAdapter);
  Duration timeout = kEchoDefault;
  if (auto left = ctx.Remaining()) {
    if (*left <= Duration::zero()) return Fail(Errc::Timeout, "context deadline exceeded");
    timeout = *left;
  }
  MonoTime deadline = std::chrono::steady_clock::now() + timeout;
  auto s = OpenOn(SOCK_RAW, IPPROTO_ICMP, index, src, "icmp echo");
  if (!s) return Fail(s.error());
  int fd = static_cast<int>(s->Handle());
  int t = ttl ? ttl : 128;
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &t, sizeof t);
  icmp_filter f{};
  f.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB));
  ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof f);

  // The identifier tells this process's echoes from others', the sequence
  // this echo from the process's earlier ones.
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  const std::uint16_t seq = ++seq_;
  std::vector<std::uint8_t> req(8 + payload.size(), 0);
  req[0] = ICMP_ECHO;
  Put16(&req[4], id);
  Put16(&req[6], seq);
  std::copy(payload.begin(), payload.end(), req.begin() + 8);
  Put16(&req[2], Checksum(req));
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort(dst.Unmap(), 0), ss);
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return Fail(SysError("icmp echo: send", errno));

  const std::uint32_t want = dst.Unmap().As4();
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(Errc::Timeout, "icmp echo: request timed out");
    auto ev = WaitFd(ctx, fd, POLLIN, deadline - now);
    if (!ev) return Fail("icmp echo", ev.error());
    if (*ev == 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(SysError("icmp echo: receive", errno));
    }
    IPHdr h;
    auto pkt = std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n));
    if (!ParseIPv4(pkt, h) || h.proto != kICMP || h.total < h.hlen + 8) continue;
    const std::uint8_t* icmp = pkt.data() + h.hlen;
    std::size_t icmp_len = h.total - h.hlen;
    if (icmp[0] == ICMP_ECHOREPLY) {
      if (h.src != want || Get16(icmp + 4) != id || Get16(icmp + 6) != seq) continue;
      return std::vector<std::uint8_t>(icmp + 8, icmp + icmp_len);
    }
    // An error quotes the header of our request and 8 bytes beyond it.
    IPHdr q;
    auto quoted = std::span<const std::uint8_t>(icmp + 8, icmp_len - 8);
    if (quoted.size() < 28 || (quoted[0] >> 4) != 4) continue;
    std::size_t qh = std::size_t{quoted[0] & 0x0fu} * 4;
    if (qh < 20 || quoted.size() < qh + 8) continue;
    q.proto = quoted[9];
    q.dst = Get32(&quoted[16]);
    const std::uint8_t* qicmp = quoted.data() + qh;
    if (q.proto != kICMP || q.dst != want || qicmp[0] != ICMP_ECHO || Get16(qicmp + 4) != id || Get16(qicmp + 6) != seq)
      continue;
    return Fail(Errc::Unavailable, Cat("echo status ", StatusOf(icmp[0], icmp[1])));
  }
}

}  // namespace

std::unique_ptr<System> NewSystem(Logger log) { return std::make_unique<LinuxSystem>(std::move(log)); }

}  // namespace velmo::split
