// The Linux socket behind Conn, shared by the UDP and the ICMP dialers.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/sockaddr_os.h"
#include "probe/prober.h"

namespace velmo::probe {

// Address conversions for the socket calls.
using ::velmo::FromSockaddr;
using ::velmo::ToSockaddr;

// The text of errno in lower case, as the error texts use it.
std::string ErrnoText(int err);
// The kind of a socket call's failure: Unavailable for unreachable or
// refusing peers, IO for the rest.
Errc ErrcOfErrno(int err);
// The kind of a failure to make a socket: Exhausted when this computer ran
// out of descriptors or memory, Permission when it is not allowed, IO else.
Errc ErrcOfOpen(int err);
// The name of the interface that holds the address a (IPv4 or IPv6, mapped
// forms as IPv4); empty when no interface holds it.
std::string InterfaceOf(const IPAddr& a);
// Binds fd to the interface that holds its source address src, so that the
// route is looked up among that interface's routes only: the source address
// alone does not keep a route of another interface (a tunnel's) from taking
// a destination it covers. Nothing is done when src is unset or held by no
// interface.
Result<void> BindToInterfaceOf(int fd, const IPAddr& src);

class SocketConn final : public Conn {
 public:
  struct Options {
    std::string network;        // "udp4", "ip4:icmp", ...
    AddrPort remote;            // the peer (port 0 for ICMP)
    bool filter_source = false;  // skip datagrams whose source is not remote's address
    bool strip_ipv4 = false;     // datagrams start with an IPv4 header (raw sockets)
  };
  // Takes fd, which is connected to remote.
  SocketConn(int fd, Options o);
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

  int fd_;
  int wake_;  // eventfd: readable once Close has begun
  Options opt_;
  AddrPort local_;
  std::mutex mu_;
  std::condition_variable idle_;
  int inside_ = 0;  // calls in progress on fd_
  bool closed_ = false;
  std::atomic<bool> closing_{false};
};

}  // namespace velmo::probe
