// The echo senders of the live ping on the system's sockets. The portable
// part (pinger.cpp) sends ICMP echo through probe::DialICMPFrom and UDP echo
// over a connected socket; the system's side (pinger_linux.cpp,
// pinger_windows.cpp) only opens that socket, bound to the source and to the
// source's interface (the source alone does not keep the tunnel's routes from
// taking a target they cover), and finds the physical source.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "desktop/live/ping.h"

namespace velmo::probe {
class Conn;
}  // namespace velmo::probe

namespace velmo::desktop {

// ICMP echo to target (56 bytes of data), from src when it is valid; none
// without an error for an invalid target.
Result<std::unique_ptr<LivePinger>> newPinger(const IPAddr& target, const IPAddr& src, Clock& clock);

// UDP echo (64-byte requests) to target and port from src:0 when src is
// valid; for port 0 or an invalid target, newPinger.
Result<std::unique_ptr<LivePinger>> newLivePinger(const AddrPort& target, const IPAddr& src, Clock& clock);

// The live ping's UDP echo over conn, a socket connected to the echo service:
// what newLivePinger gives once the system's side has opened the socket.
Result<std::unique_ptr<LivePinger>> udpPinger(std::unique_ptr<probe::Conn> conn, Clock& clock);

// The local IPv4 address through which the edge is reached (no packet is
// sent); invalid when there is none.
IPAddr physicalSource(const AddrPort& edge);

}  // namespace velmo::desktop
