// The Winsock socket behind Conn, and the helpers the Windows dialers share
// (also the live pinger's UDP echo, which leaves by its source's interface).
// A SocketConn waits on WSA events with a close event; OpenUDP binds a source
// and steers by its interface with IP_UNICAST_IF, SIO_UDP_CONNRESET off.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/sockaddr_os.h"
#include "probe/prober.h"

namespace velmo::probe {

// Winsock started once for the process; its error when it cannot start.
Result<void> StartWinsock();

using ::velmo::FromSockaddr;
using ::velmo::ToSockaddr;

// The system's text of a Winsock error, and its kind: Unavailable for
// unreachable or refusing peers, IO for the rest.
std::string WSAText(int err);
Errc ErrcOfWSA(int err);

// The index of the interface holding the unicast address a (either family);
// 0 when none does or the table cannot be read.
std::uint32_t InterfaceIndexOf(const IPAddr& a);

// Makes the socket send by interface index whatever the route table says
// (IP_UNICAST_IF / IPV6_UNICAST_IF).
Result<void> SetUnicastInterface(SOCKET s, bool v6, std::uint32_t index);

// Stops an ICMP port-unreachable from failing later receives on a UDP socket
// (SIO_UDP_CONNRESET off).
Result<void> IgnoreConnReset(SOCKET s);

// A UDP socket connected to remote. When src is set it is bound to src and
// sends by src's interface.
Result<SOCKET> OpenUDP(const AddrPort& remote, const IPAddr& src);

class SocketConn final : public Conn {
 public:
  struct Options {
    std::string network;  // "udp4", "udp6"
    AddrPort remote;
  };
  // Takes s, which is connected to remote.
  SocketConn(SOCKET s, Options o);
  ~SocketConn() override;

  Result<void> Write(std::span<const std::uint8_t> datagram) override;
  Result<std::size_t> Read(std::span<std::uint8_t> buf, MonoTime deadline, MonoTime* received_at = nullptr) override;
  void Close() override;
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return opt_.remote; }
  std::string Network() const override { return opt_.network; }

 private:
  bool Enter();
  void Leave();
  Error OpError(const char* op, int err) const;

  SOCKET s_;
  WSAEVENT readable_;
  HANDLE wake_;  // set once Close has begun
  Options opt_;
  AddrPort local_;
  std::mutex mu_;
  std::condition_variable idle_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace velmo::probe
