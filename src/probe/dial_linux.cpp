#include <netdb.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/lookup.h"
#include "base/strings.h"
#include "probe/conn_linux.h"
#include "probe/dial.h"
#include "probe/hostport.h"

namespace velmo::probe {

namespace {

// A socket of the given kind, bound to local; on failure the text names the
// network and address as "listen <network> <addr>: <call>: <reason>".
Result<int> OpenBound(int family, int type, int proto, const std::string& network, const IPAddr& local) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, proto);
  auto fail = [&](const char* call, int err) {
    return Fail(ErrcOfOpen(err), Cat("listen ", network, " ", local, ": ", call, ": ", ErrnoText(err)));
  };
  if (fd < 0) return fail("socket", errno);
  sockaddr_storage ss{};
  socklen_t len = ToSockaddr(AddrPort(local, 0), ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (auto r = BindToInterfaceOf(fd, local); !r) {
    ::close(fd);
    return Fail(Cat("listen ", network, " ", local), r.error());
  }
  return fd;
}

Result<void> ConnectTo(int fd, const AddrPort& remote) {
  sockaddr_storage ss{};
  socklen_t len = ToSockaddr(remote, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int err = errno;
    return Fail(ErrcOfErrno(err), Cat("connect: ", ErrnoText(err)));
  }
  return Ok();
}

// A raw socket sees every ICMP message the host receives. Only echo replies
// and error messages concern a prober; the rest (neighbour discovery, router
// adverts, echo requests to this host) is left to the kernel.
void FilterRaw(int fd, bool v4) {
  if (v4) {
    icmp_filter f{};
    f.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_SOURCE_QUENCH) | (1u << ICMP_REDIRECT) |
               (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB));
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof f);
    return;
  }
  icmp6_filter f;
  ICMP6_FILTER_SETBLOCKALL(&f);
  for (int t : {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB}) ICMP6_FILTER_SETPASS(t, &f);
  ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
}

}  // namespace

Result<std::unique_ptr<Conn>> DialUDP(const Context& ctx, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  IPAddr ip;
  if (auto lit = IPAddr::Parse(hp->host)) {
    ip = lit->Unmap();
  } else {
    // The system's resolver, left behind when ctx ends first; the first
    // address wins.
    auto r = LookupHost(ctx, hp->host, kLookupBound);
    if (!r) return Fail(Cat("dial udp ", addr), r.error());
    ip = r->front().Unmap();
  }
  AddrPort remote(ip, hp->port);
  std::string network = ip.Is4() ? "udp4" : "udp6";
  int fd = ::socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    return Fail(ErrcOfOpen(err), Cat("dial udp ", addr, ": socket: ", ErrnoText(err)));
  }
  if (auto r = ConnectTo(fd, remote); !r) {
    ::close(fd);
    return Fail(Cat("dial udp ", addr), r.error());
  }
  return std::unique_ptr<Conn>(new SocketConn(fd, {network, remote, false, false}));
}

Result<std::unique_ptr<Conn>> DialICMPFrom(const IPAddr& target_in, const IPAddr& src_in) {
  IPAddr target = target_in.Unmap();
  IPAddr src = src_in.Unmap();
  if (!target.IsValid()) return Fail(Errc::Invalid, "icmp: no target address");
  bool v4 = target.Is4();
  int family = v4 ? AF_INET : AF_INET6;
  IPAddr local = src.IsValid() ? src : (v4 ? IPAddr::V4(0u) : IPAddr::V6({}));
  AddrPort remote(target, 0);

  const int proto = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  std::string ping_net = v4 ? "udp4" : "udp6";
  auto ping = OpenBound(family, SOCK_DGRAM, proto, ping_net, local);
  if (ping) {
    if (auto c = ConnectTo(*ping, remote); !c) {
      ::close(*ping);
      return Fail(Cat("dial ", ping_net, " ", target), c.error());
    }
    return std::unique_ptr<Conn>(new SocketConn(*ping, {ping_net, remote, true, false}));
  }
  // Out of descriptors or memory, a raw socket cannot be had either.
  if (ping.error().Is(Errc::Exhausted)) return Fail(ping.error());

  std::string raw_net = v4 ? "ip4:icmp" : "ip6:ipv6-icmp";
  auto fd = OpenBound(family, SOCK_RAW, proto, raw_net, local);
  if (!fd) return Fail("icmp: no unprivileged ping socket and raw socket failed (run as root/Administrator)", fd.error());
  FilterRaw(*fd, v4);
  if (auto c = ConnectTo(*fd, remote); !c) {
    ::close(*fd);
    return Fail(Cat("dial ", raw_net, " ", target), c.error());
  }
  // Raw IPv4 sockets hand over whole packets; IPv6 ones only the ICMP part.
  return std::unique_ptr<Conn>(new SocketConn(*fd, {raw_net, remote, true, v4}));
}

}  // namespace velmo::probe
