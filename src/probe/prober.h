// The two small interfaces of the probers: a datagram connection to one peer
// (a UDP socket, or an ICMP socket that sees only its target), and a prober
// that sends numbered echo requests over one and reads the replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "probe/packet.h"

namespace velmo::probe {

// One send and one receive may run at the same time on different threads.
// Close wakes a blocked Read (which then fails with Errc::Closed), waits until
// no call is inside the socket any more and only then releases it; calling it
// again does nothing.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<void> Write(std::span<const std::uint8_t> datagram) = 0;
  // One datagram into buf; Errc::Timeout once deadline passes, Errc::Closed
  // after Close. When received_at is given it is set to the moment the
  // datagram reached this host, as the system stamped it on arrival, or left
  // unchanged when the socket gives no such stamp.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf, MonoTime deadline, MonoTime* received_at = nullptr) = 0;
  virtual void Close() = 0;
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
  // The kind of socket: "udp4", "udp6", "ip4:icmp", "ip6:ipv6-icmp"; for
  // ICMP "udp4"/"udp6" mean the unprivileged ping socket.
  virtual std::string Network() const = 0;
};

// An echo sender and receiver. Send runs on one thread and Recv on another.
class Prober {
 public:
  virtual ~Prober() = default;
  // May come while a Recv runs on another thread: that Recv then ends at once
  // with Errc::Closed, as a Conn's Read does.
  virtual void Close() = 0;
  // The next accepted reply, or the failure of this one receive (time-out,
  // a refused datagram, a closed prober, a socket failure).
  virtual Result<Reply> Recv(MonoTime deadline) = 0;
  virtual Result<void> Send(std::uint64_t seq, WallTime sent_at) = 0;
};

}  // namespace velmo::probe
