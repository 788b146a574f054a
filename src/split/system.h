// What the split device needs of the operating system, in one interface:
// the owner of a flow (Owners), whether a process is a picked program
// (Picked), the way out through the physical adapter (Dialer), and the two
// operations the connection session uses (Pick, Adapter). On Windows
// (system_windows.cpp) sockets go to the physical adapter by IP_UNICAST_IF and
// its address, a dial waits on a WSA event beside the context's, and Echo
// goes through the IP Helper's IcmpSendEcho2Ex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "split/socket.h"

namespace velmo::split {

class Owners {
 public:
  virtual ~Owners() = default;
  // The process that owns a flow as it leaves this computer (protocol 6 or
  // 17); 0 when unknown.
  virtual std::uint32_t Owner(std::uint8_t proto, const AddrPort& local, const AddrPort& remote) = 0;
  // Reads the TCP table, the UDP table or both again before a pass of Owner.
  virtual void Refresh(bool tcp, bool udp) = 0;
};

// Is this process picked, for a flow born at this time.
using PickedFunc = std::function<bool(std::uint32_t pid, MonoTime born)>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connected socket that leaves by the physical adapter whatever the
  // routes say; the context bounds the dial. On Linux the socket is bound to
  // the adapter with SO_BINDTODEVICE (IP_UNICAST_IF does not steer TCP there)
  // and to its source address, and is handed back non-blocking. A connected
  // UDP socket reports an ICMP port-unreachable as ECONNREFUSED on a later
  // read, which a relay takes as a lost datagram.
  virtual Result<Socket> DialTCP(const Context& ctx, const AddrPort& dst) = 0;
  virtual Result<Socket> DialUDP(const Context& ctx, const AddrPort& dst) = 0;
  // DialTCP without the wait, for an event loop that waits on many dials at
  // once: a non-blocking socket whose connect is under way (or done); the
  // connection stands once the socket is writable with no pending socket
  // error. A dialer without it gives Errc::Unsupported.
  virtual Result<Socket> StartTCP(const AddrPort& dst) {
    (void)dst;
    return Fail(Errc::Unsupported, "split: dialer cannot dial without waiting");
  }
  // Counts the changes of the adapter that dials leave by (its index or its
  // address): a socket dialled under an earlier count may be bound to an
  // address that is no longer the way out. Any thread; 0 for a dialer whose
  // way out never changes.
  virtual std::uint64_t AdapterEpoch() const { return 0; }
  // One ICMP echo from the physical adapter; the reply's data. The time-out
  // is what is left of the context's deadline, else 4 s. TTL 0 means 128.
  // The reply is matched by source, identifier and sequence; an ICMP error
  // quoting the request is "echo status N" (11013 TTL expired, 1100x
  // unreachable).
  virtual Result<std::vector<std::uint8_t>> Echo(const Context& ctx, const IPAddr& dst, std::uint8_t ttl,
                                                 std::span<const std::uint8_t> payload) = 0;
};

class System : public Owners, public Dialer {
 public:
  // The physical adapter to leave by: its interface index (0: none) and its
  // IPv4 source address.
  virtual void Adapter(std::uint32_t index, const IPAddr& src) = 0;
  // The picked program names (executable file names, matched whole and
  // without regard to case).
  virtual void Pick(const std::vector<std::string>& names) = 0;
  virtual bool Picked(std::uint32_t pid, MonoTime born) = 0;
};

// The text of the failure of a dial or echo without a physical adapter.
inline constexpr const char* kNoAdapter = "split: no physical adapter to go out of";

// The system of this computer; log gets the picked programs' line.
std::unique_ptr<System> NewSystem(Logger log = {});

}  // namespace velmo::split
