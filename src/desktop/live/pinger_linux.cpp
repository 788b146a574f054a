/*
 * Opens the IPv4 UDP socket of the live ping on Linux and hands it, already connected, to
 * udpPinger; it also asks the kernel which local address it would use towards an edge. A target
 * with port 0 or an invalid address goes to newPinger before a socket exists. A valid source is
 * bound with its interface before the connect, and a failing step after the socket call closes the
 * descriptor before returning.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "desktop/live/pinger.h"
#include "probe/conn_linux.h"

namespace velmo::desktop {

namespace {

Error sockFail(const char* op, int err) {
  return Error(probe::ErrcOfErrno(err), Cat("live ping: ", op, ": ", probe::ErrnoText(err)));
}

}  // namespace

Result<std::unique_ptr<LivePinger>> newLivePinger(const AddrPort& target, const IPAddr& src_in, Clock& clock) {
  if (target.Port() == 0 || !target.Addr().IsValid()) return newPinger(target.Addr(), src_in, clock);
  const AddrPort remote(target.Addr().Unmap(), target.Port());
  if (!remote.Addr().Is4()) return Fail(Errc::Invalid, Cat("live ping: not an IPv4 target: ", remote.ToString()));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sockFail("socket", errno));
  sockaddr_storage ss{};
  const IPAddr src = src_in.Unmap();
  if (src.IsValid()) {
    socklen_t n = probe::ToSockaddr(AddrPort(src, 0), ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
      // errno is kept before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return Fail(sockFail("bind", err));
    }
    // The source alone does not steer a datagram here: the tunnel's routes
    // would take a target they cover. The interface of the source does.
    if (auto r = probe::BindToInterfaceOf(fd, src); !r) {
      ::close(fd);
      return Fail("live ping", r.error());
    }
  }
  socklen_t n = probe::ToSockaddr(remote, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(sockFail("connect", err));
  }
  auto conn = std::unique_ptr<probe::Conn>(new probe::SocketConn(fd, {"udp4", remote, false, false}));
  return udpPinger(std::move(conn), clock);
}

IPAddr physicalSource(const AddrPort& edge) {
  const AddrPort remote(edge.Addr().Unmap(), edge.Port());
  if (!remote.Addr().Is4()) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t n = probe::ToSockaddr(remote, ss);
  IPAddr out;
  // Connecting a UDP socket sends nothing: the kernel picks the route and source, which
  // getsockname reads back. If either call fails, out stays invalid.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), n) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      IPAddr a = probe::FromSockaddr(local).Addr().Unmap();
      if (a.Is4()) out = a;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace velmo::desktop
