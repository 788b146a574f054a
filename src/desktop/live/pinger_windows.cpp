// The live ping's echo senders on Windows: ICMP through the probe's echo
// connection (the IP Helper's echo calls), UDP through a Winsock socket bound
// to the source and sent by the source's interface (IP_UNICAST_IF), so that
// the tunnel's routes never take the direct ping.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/strings.h"
#include "desktop/live/pinger.h"
#include "probe/conn_windows.h"

namespace velmo::desktop {

Result<std::unique_ptr<LivePinger>> newLivePinger(const AddrPort& target, const IPAddr& src, Clock& clock) {
  if (target.Port() == 0 || !target.Addr().IsValid()) return newPinger(target.Addr(), src, clock);
  const AddrPort remote(target.Addr().Unmap(), target.Port());
  if (!remote.Addr().Is4()) return Fail(Errc::Invalid, Cat("live ping: not an IPv4 target: ", remote.ToString()));
  auto s = probe::OpenUDP(remote, src);
  if (!s) return Fail("live ping", s.error());
  auto conn = std::unique_ptr<probe::Conn>(new probe::SocketConn(*s, {"udp4", remote}));
  return udpPinger(std::move(conn), clock);
}

IPAddr physicalSource(const AddrPort& edge) {
  const AddrPort remote(edge.Addr().Unmap(), edge.Port());
  if (!remote.Addr().Is4() || !probe::StartWinsock()) return {};
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return {};
  sockaddr_storage ss{};
  int n = probe::ToSockaddr(remote, ss);
  IPAddr out;
  // A connected UDP socket takes its source from the route; nothing is sent.
  if (connect(s, reinterpret_cast<sockaddr*>(&ss), n) == 0) {
    sockaddr_storage local{};
    int len = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      IPAddr a = probe::FromSockaddr(local).Addr().Unmap();
      if (a.Is4()) out = a;
    }
  }
  closesocket(s);
  return out;
}

}  // namespace velmo::desktop
