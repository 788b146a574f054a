// Winsock is linked directly rather than bound by name: the program already
// imports ws2_32.dll (the crypto library's error library does).
#include "wg/bind/bind_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/sockaddr_os.h"
#include "base/strings.h"
#include "wg/bind/dual.h"

namespace velmo::wg {

namespace {

constexpr std::size_t kBatch = 64;

Error WSAError(std::string_view what, int err) {
  Errc c = err == WSAEACCES ? Errc::Permission : err == WSAEADDRINUSE ? Errc::Exists : Errc::IO;
  return Error(c, Cat(what, ": Winsock error ", err));
}

Error ClosedError() { return Error(Errc::Closed, "bind: closed"); }

bool StartWinsock() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

// The sockets of one Open, each with the event its readiness sets, and the
// event Close sets. Receive functions keep it alive; Close sets its event,
// waits for callers to leave (exclusive lock) and closes the sockets.
struct Sockets {
  SOCKET sock[2] = {INVALID_SOCKET, INVALID_SOCKET};  // IPv4, IPv6
  WSAEVENT ready[2] = {WSA_INVALID_EVENT, WSA_INVALID_EVENT};
  WSAEVENT wake = WSA_INVALID_EVENT;
  std::atomic<bool> closed{false};
  std::shared_mutex mu;

  ~Sockets() { CloseAll(); }
  void CloseAll() {
    for (int i = 0; i < 2; ++i) {
      if (sock[i] != INVALID_SOCKET) closesocket(sock[i]);
      sock[i] = INVALID_SOCKET;
      if (ready[i] != WSA_INVALID_EVENT) WSACloseEvent(ready[i]);
      ready[i] = WSA_INVALID_EVENT;
    }
    if (wake != WSA_INVALID_EVENT) WSACloseEvent(wake);
    wake = WSA_INVALID_EVENT;
  }
  void Shut() {
    if (closed.exchange(true)) return;
    WSASetEvent(wake);
    std::unique_lock lk(mu);
    for (int i = 0; i < 2; ++i) {
      if (sock[i] != INVALID_SOCKET) closesocket(sock[i]);
      sock[i] = INVALID_SOCKET;
    }
  }
};

Result<SOCKET> OpenSocket(int family, std::uint16_t port, WSAEVENT ready) {
  SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return Fail(WSAError(family == AF_INET ? "bind: IPv4 socket" : "bind: IPv6 socket", WSAGetLastError()));
  DWORD on = 1;
  if (family == AF_INET6)
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  int bufsz = 7 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufsz), sizeof bufsz);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufsz), sizeof bufsz);
  // Without this, an ICMP "port unreachable" for something we sent makes the
  // next receive fail with a reset, as if the socket itself had broken.
  BOOL off = FALSE;
  DWORD got = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  // The any address of the family, at port.
  sockaddr_storage ss;
  const SockLen len = ToSockaddr(AddrPort(family == AF_INET ? IPAddr::V4(0u) : IPAddr::V6({}), port), ss);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    return Fail(WSAError(Cat("bind: port ", port), err));
  }
  // Non-blocking from here on, with readiness signalled on the event.
  if (WSAEventSelect(s, ready, FD_READ) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    return Fail(WSAError("bind: event select", err));
  }
  return s;
}

// Receives a batch from one socket of s: whatever is queued, up to the
// batch; waits for the first datagram.
Result<std::size_t> ReceiveBatch(Sockets& s, int fam, std::mutex& one, Buffers bufs, std::span<std::size_t> sizes,
                                 std::span<Endpoint> eps) {
  std::lock_guard rlk(one);
  std::shared_lock lk(s.mu);
  std::size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
  if (want == 0) return std::size_t{0};
  for (;;) {
    if (s.closed.load(std::memory_order_acquire)) return Fail(ClosedError());
    WSAResetEvent(s.ready[fam]);
    std::size_t n = 0;
    while (n < want) {
      sockaddr_storage from{};
      int fromlen = sizeof from;
      int r = recvfrom(s.sock[fam], reinterpret_cast<char*>(bufs[n].data()), static_cast<int>(bufs[n].size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (r >= 0) {
        sizes[n] = static_cast<std::size_t>(r);
        eps[n++] = Endpoint(FromSockaddr(from));
        continue;
      }
      int err = WSAGetLastError();
      if (err == WSAEMSGSIZE) {
        // Larger than the caller's buffer: cut short, so handed out empty.
        sizes[n] = 0;
        eps[n++] = Endpoint(FromSockaddr(from));
        continue;
      }
      // Resets and unreachable notices from earlier sends are no reason to
      // stop receiving.
      if (err == WSAECONNRESET || err == WSAENETRESET || err == WSAEHOSTUNREACH || err == WSAENETUNREACH) continue;
      if (err == WSAEWOULDBLOCK || err == WSAEINTR) break;
      if (s.closed.load(std::memory_order_acquire)) return Fail(ClosedError());
      return Fail(WSAError("bind: receive", err));
    }
    if (n > 0) return n;
    WSAEVENT ev[2] = {s.ready[fam], s.wake};
    DWORD w = WSAWaitForMultipleEvents(2, ev, FALSE, WSA_INFINITE, FALSE);
    if (w == WSA_WAIT_FAILED) return Fail(WSAError("bind: wait", WSAGetLastError()));
    if (w == WSA_WAIT_EVENT_0 + 1) return Fail(ClosedError());
  }
}

class WindowsBind final : public Bind {
 public:
  ~WindowsBind() override { (void)Close(); }

  Result<Opened> Open(std::uint16_t port) override {
    std::lock_guard lk(mu_);
    if (s_) return Fail(Errc::Exists, "bind: already open");
    if (!StartWinsock()) return Fail(Errc::IO, "bind: Winsock did not start");
    auto s = std::make_shared<Sockets>();
    for (WSAEVENT* e : {&s->ready[0], &s->ready[1], &s->wake}) {
      *e = WSACreateEvent();
      if (*e == WSA_INVALID_EVENT) return Fail(WSAError("bind: event", WSAGetLastError()));
    }
    auto socks = OpenDualSockets<SOCKET>(
        port,
        [&s](bool v6, std::uint16_t p) { return OpenSocket(v6 ? AF_INET6 : AF_INET, p, s->ready[v6 ? 1 : 0]); },
        [](SOCKET k) { return LocalAddrOf(k).Port(); }, [](SOCKET k) { closesocket(k); });
    if (!socks) return Fail(socks.error());
    s->sock[0] = socks->v4;
    if (socks->v6) s->sock[1] = *socks->v6;  // a host without IPv6 still gets IPv4
    Opened out;
    out.port = socks->port;
    for (int fam : {0, 1}) {
      if (s->sock[fam] == INVALID_SOCKET) continue;
      auto one = std::make_shared<std::mutex>();
      out.receivers.push_back([s, one, fam](Buffers b, std::span<std::size_t> sz, std::span<Endpoint> e) {
        return ReceiveBatch(*s, fam, *one, b, sz, e);
      });
    }
    s_ = s;
    return out;
  }

  Result<void> Close() override {
    std::shared_ptr<Sockets> s;
    {
      std::lock_guard lk(mu_);
      s = std::move(s_);
    }
    if (s) s->Shut();
    return Ok();
  }

  // Windows has no mark on outgoing datagrams; only clearing it succeeds.
  Result<void> SetMark(std::uint32_t mark) override {
    if (mark != 0) return Fail(Errc::Unsupported, "bind: no firewall mark on Windows");
    return Ok();
  }

  Result<void> Send(Buffers bufs, const Endpoint& ep) override {
    if (bufs.empty()) return Ok();
    std::shared_ptr<Sockets> s;
    {
      std::lock_guard lk(mu_);
      s = s_;
    }
    if (!s) return Fail(ClosedError());
    std::shared_lock lk(s->mu);
    if (s->closed.load(std::memory_order_acquire)) return Fail(ClosedError());
    // A mapped IPv4 address leaves by the IPv4 socket.
    const AddrPort dst(ep.Dst().Addr().Unmap(), ep.Dst().Port());
    if (!dst.IsValid()) return Fail(Errc::Invalid, "bind: no destination address");
    sockaddr_storage to;
    const SockLen tolen = ToSockaddr(dst, to);
    int fam = to.ss_family == AF_INET ? 0 : 1;
    SOCKET sock = s->sock[fam];
    if (sock == INVALID_SOCKET) return Fail(Errc::Unsupported, "bind: no IPv6 socket");
    for (std::size_t i = 0; i < bufs.size();) {
      int r = sendto(sock, reinterpret_cast<const char*>(bufs[i].data()), static_cast<int>(bufs[i].size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), tolen);
      if (r >= 0) {
        ++i;
        continue;
      }
      int err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        // The send buffer is full: wait until it drains, or for Close.
        fd_set w;
        FD_ZERO(&w);
        FD_SET(sock, &w);
        timeval tv{1, 0};
        select(0, nullptr, &w, nullptr, &tv);
        if (s->closed.load(std::memory_order_acquire)) return Fail(ClosedError());
        continue;
      }
      if (err == WSAEINTR) continue;
      return Fail(WSAError(Cat("bind: send to ", ep.DstToString()), err));
    }
    return Ok();
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = AddrPort::Parse(text);
    if (!ap) return Fail(Errc::Invalid, Cat("bad endpoint ", Quote(text)));
    return Endpoint(*ap);
  }

  std::size_t BatchSize() const override { return kBatch; }

 private:
  std::mutex mu_;
  std::shared_ptr<Sockets> s_;
};

}  // namespace

std::shared_ptr<Bind> NewWindowsBind() { return std::make_shared<WindowsBind>(); }

}  // namespace velmo::wg
