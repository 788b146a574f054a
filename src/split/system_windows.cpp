// The Windows System: the portable core over procnet, sockets that leave by
// the physical adapter whatever the route table says (IP_UNICAST_IF with the
// adapter's index, bound to its address), and the echo through the IP
// Helper's IcmpSendEcho2Ex from the adapter's address.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <cstring>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "probe/conn_windows.h"
#include "probe/icmp_windows.h"
#include "split/syscore.h"
#include "split/system.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

// Bounds an echo whose context has no deadline; a context with one gives its remaining time
// instead.
constexpr Duration kEchoDefault = 4s;

Error WSAFail(std::string what, int err) {
  return Error(probe::ErrcOfWSA(err), Cat(what, ": ", probe::WSAText(err)));
}

// Waits until the socket's connect ends, the context ends or the deadline
// passes: the context's end sets an event of our own beside the socket's.
Result<void> WaitConnected(const Context& ctx, SOCKET s) {
  WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return Fail(WSAFail("WSACreateEvent", WSAGetLastError()));
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) {
    DWORD err = GetLastError();
    WSACloseEvent(ev);
    return Fail(velmo::win::SystemError(velmo::win::ErrcOf(err), "CreateEventW", err));
  }
  auto id = ctx.OnDone([done] { SetEvent(done); });
  Result<void> r = Ok();
  if (WSAEventSelect(s, ev, FD_CONNECT) != 0) {
    r = Fail(WSAFail("WSAEventSelect", WSAGetLastError()));
  } else {
    DWORD ms = INFINITE;
    // Rounded up so the wait does not end before the deadline: 0.4 ms left gives 1 ms, not 0. A
    // deadline already past gives 0, which only looks at the events once.
    if (auto left = ctx.Remaining())
      ms = static_cast<DWORD>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*left).count()));
    HANDLE evs[2] = {ev, done};
    // When both events are set the lower index is returned, so a finished connect wins over the
    // end of the context.
    DWORD w = WaitForMultipleObjects(2, evs, FALSE, ms);
    if (w == WAIT_OBJECT_0) {
      WSANETWORKEVENTS ne{};
      WSAEnumNetworkEvents(s, ev, &ne);
      if ((ne.lNetworkEvents & FD_CONNECT) && ne.iErrorCode[FD_CONNECT_BIT] != 0)
        r = Fail(WSAFail("connect", ne.iErrorCode[FD_CONNECT_BIT]));
    } else if (w == WAIT_FAILED) {
      DWORD err = GetLastError();
      r = Fail(velmo::win::SystemError(velmo::win::ErrcOf(err), "WaitForMultipleObjects", err));
    } else if (ctx.Done()) {
      // The context's own error tells a cancel from a deadline. The branch below covers a wait
      // that ran out before the context reports itself done.
      r = Fail(ctx.Err());
    } else {
      r = Fail(Errc::Timeout, "context deadline exceeded");
    }
  }
  // The callback goes before its handle is closed below, and the socket lets go of ev before that
  // is closed too.
  ctx.RemoveOnDone(id);
  WSAEventSelect(s, nullptr, 0);  // leaves the socket non-blocking
  WSACloseEvent(ev);
  CloseHandle(done);
  return r;
}

class WindowsSystem final : public CoreSystem {
 public:
  explicit WindowsSystem(Logger log) : CoreSystem(SystemSources(), std::move(log)) {}

  Result<Socket> DialTCP(const Context& ctx, const AddrPort& dst) override { return Dial(ctx, dst, SOCK_STREAM); }
  Result<Socket> DialUDP(const Context& ctx, const AddrPort& dst) override { return Dial(ctx, dst, SOCK_DGRAM); }
  // The connect may still be under way when this returns: done is dropped, so the caller has to
  // wait for the connect itself.
  Result<Socket> StartTCP(const AddrPort& dst) override {
    bool done = false;
    return Start(dst, SOCK_STREAM, &done);
  }
  Result<std::vector<std::uint8_t>> Echo(const Context& ctx, const IPAddr& dst, std::uint8_t ttl,
                                         std::span<const std::uint8_t> payload) override;

 private:
  Result<Socket> Start(const AddrPort& dst, int type, bool* done);
  Result<Socket> Dial(const Context& ctx, const AddrPort& dst, int type);

};

// A non-blocking socket, steered to the adapter and bound to its address,
// whose connect has begun (or, for UDP, is done).
Result<Socket> WindowsSystem::Start(const AddrPort& dst, int type, bool* done) {
  auto [index, src] = AdapterNow();
  // Checked before a socket exists: without an adapter the dial fails instead of leaving by the
  // system's default route.
  if (index == 0 || !src.Is4()) return Fail(Errc::Unavailable, kNoAdapter);
  std::string what = Cat("dial ", type == SOCK_STREAM ? "tcp4 " : "udp4 ", dst);
  if (auto r = probe::StartWinsock(); !r) return Fail(what, r.error());
  SOCKET raw = WSASocketW(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return Fail(WSAFail(Cat(what, ": socket"), WSAGetLastError()));
  Socket s(static_cast<std::intptr_t>(raw));
  // Has to come before the connect, which picks the route and, for TCP, sends the first packet.
  if (auto r = probe::SetUnicastInterface(raw, false, index); !r) return Fail(what, r.error());
  if (type == SOCK_DGRAM) {
    if (auto r = probe::IgnoreConnReset(raw); !r) return Fail(what, r.error());
  } else {
    BOOL one = TRUE;
    // Small writes go out without waiting to be joined. The result is not looked at, so a failure
    // here does not fail the dial.
    setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  // Non-blocking before the connect, so that connect returns at once and the wait can follow the
  // context.
  u_long nb = 1;
  if (ioctlsocket(raw, FIONBIO, &nb) != 0) return Fail(WSAFail(Cat(what, ": FIONBIO"), WSAGetLastError()));
  sockaddr_storage ss{};
  // Port 0 lets the system pick the local port; only the source address is fixed.
  int len = probe::ToSockaddr(AddrPort(src, 0), ss);
  if (bind(raw, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(WSAFail(Cat(what, ": bind"), WSAGetLastError()));
  len = probe::ToSockaddr(AddrPort(dst.Addr().Unmap(), dst.Port()), ss);
  *done = connect(raw, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (!*done) {
    int err = WSAGetLastError();
    // WSAEWOULDBLOCK means the connect is under way: the socket is returned with *done false.
    if (err != WSAEWOULDBLOCK) return Fail(WSAFail(Cat(what, ": connect"), err));
  }
  return s;
}

Result<Socket> WindowsSystem::Dial(const Context& ctx, const AddrPort& dst, int type) {
  bool done = false;
  auto s = Start(dst, type, &done);
  // A UDP connect only records the peer and ends inside Start, so the wait below is in practice
  // for TCP.
  if (!s || done) return s;
  std::string what = Cat("dial ", type == SOCK_STREAM ? "tcp4 " : "udp4 ", dst);
  if (auto r = WaitConnected(ctx, static_cast<SOCKET>(s->Handle())); !r) return Fail(what, r.error());
  return std::move(*s);
}

// Sends one echo and returns the data of its answer. With neither an event nor an APC routine
// given, IcmpSendEcho2Ex blocks until an answer or the timeout, so the context bounds the call
// through its remaining time, read once before sending.
Result<std::vector<std::uint8_t>> WindowsSystem::Echo(const Context& ctx, const IPAddr& dst_in, std::uint8_t ttl,
                                                      std::span<const std::uint8_t> payload) {
  auto [index, src] = AdapterNow();
  (void)index;  // the source address alone steers the echo
  IPAddr dst = dst_in.Unmap();
  if (!src.Is4()) return Fail(Errc::Unavailable, kNoAdapter);
  if (!dst.Is4()) return Fail(Errc::Invalid, Cat("icmp echo: not an IPv4 address: ", dst));
  Duration timeout = kEchoDefault;
  if (auto left = ctx.Remaining()) {
    // Without this check the 1 ms minimum below would still send an echo after the deadline.
    if (*left <= Duration::zero()) return Fail(Errc::Timeout, "context deadline exceeded");
    timeout = *left;
  }
  const probe::ICMPHelper& h = probe::ICMP();
  if (!h.IcmpCreateFile || !h.IcmpSendEcho2Ex || !h.IcmpCloseHandle)
    return Fail(Errc::Unsupported, "icmp echo: iphlpapi.dll: IcmpSendEcho2Ex not found");
  HANDLE icmp = h.IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return Fail(velmo::win::SystemError(velmo::win::ErrcOf(err), "IcmpCreateFile", err));
  }
  // Closes the ICMP handle on each return below.
  struct Closer {
    const probe::ICMPHelper& h;
    HANDLE icmp;
    ~Closer() { h.IcmpCloseHandle(icmp); }
  } closer{h, icmp};

  IP_OPTION_INFORMATION opts{};
  // A ttl of 0 means the caller has no preference.
  opts.Ttl = ttl ? ttl : 128;
  std::vector<std::uint8_t> reply(payload.size() + 128);  // room for the answer record and its data
  std::vector<std::uint8_t> data(payload.begin(), payload.end());
  ULONG s4 = 0, d4 = 0;
  // The bytes are copied as they stand, because the API wants the addresses in network order.
  std::memcpy(&s4, src.Bytes(), 4);
  std::memcpy(&d4, dst.Bytes(), 4);
  // The cast cuts fractions off, so 0.4 ms would become 0; it is raised to 1.
  auto ms = std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  DWORD n = h.IcmpSendEcho2Ex(icmp, nullptr, nullptr, nullptr, s4, d4, data.data(), static_cast<WORD>(data.size()),
                              &opts, reply.data(), static_cast<DWORD>(reply.size()), static_cast<DWORD>(ms));
  if (n == 0) {
    DWORD err = GetLastError();
    return Fail(velmo::win::SystemError(velmo::win::ErrcOf(err), "IcmpSendEcho2Ex", err));
  }
  ICMP_ECHO_REPLY r;
  // Copied out because a byte buffer is not an ICMP_ECHO_REPLY object; r.Data still points into
  // reply.
  std::memcpy(&r, reply.data(), sizeof r);
  // An answer record can also report a failure, such as a TTL that ran out on the way; 0 is
  // success.
  if (r.Status != 0) return Fail(Errc::Unavailable, Cat("echo status ", static_cast<std::uint64_t>(r.Status)));
  if (r.DataSize == 0) return std::vector<std::uint8_t>{};
  auto base = reinterpret_cast<std::uintptr_t>(reply.data());
  auto at = reinterpret_cast<std::uintptr_t>(r.Data);
  // The order keeps the unsigned subtractions from wrapping: first at is not below base, then the
  // offset is within the buffer, then the data fits in what remains. With a 5-byte payload the
  // buffer is 133 bytes; data at offset 40 leaves 93, and 5 fits.
  if (at < base || at - base > reply.size() || r.DataSize > reply.size() - (at - base))
    return Fail(Errc::Protocol, "echo reply out of its buffer");
  return std::vector<std::uint8_t>(reply.data() + (at - base), reply.data() + (at - base) + r.DataSize);
}

}  // namespace

// The new system has no adapter yet: dials and echoes fail with kNoAdapter until Adapter is
// called.
std::unique_ptr<System> NewSystem(Logger log) { return std::make_unique<WindowsSystem>(std::move(log)); }

}  // namespace velmo::split
