// The fallback resolver's UDP exchange over Winsock: the socket's readiness
// and the context's end are two events waited on together.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "apiclient/dns.h"
#include "base/dll_windows.h"
#include "base/sockaddr_os.h"
#include "base/strings.h"

namespace velmo::apiclient {
namespace {

// A lost query or reply is sent again after this long.
constexpr Duration kResend = std::chrono::seconds(1);

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string SocketText(int err) { return win::SystemText(static_cast<unsigned long>(err)); }

class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

class Event {
 public:
  Event() : h_(WSACreateEvent()) {}
  ~Event() {
    if (h_ != WSA_INVALID_EVENT) WSACloseEvent(h_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

std::uint16_t RandomID() {
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}());
  std::lock_guard lk(mu);
  return static_cast<std::uint16_t>(gen());
}

}  // namespace

Result<std::vector<IPAddr>> LookupA(const Context& ctx, const AddrPort& server, std::string_view host, Duration bound) {
  auto what = [&] { return Cat("lookup ", host, " on ", server.ToString()); };
  std::uint16_t id = RandomID();
  auto query = BuildQueryA(id, host);
  if (!query) return Fail(what(), query.error());
  StartWinsock();

  sockaddr_storage ss;
  const SockLen sslen = ToSockaddr(server, ss);
  Socket sock(WSASocketW(ss.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (sock.get() == INVALID_SOCKET) return Fail(Errc::IO, Cat(what(), ": socket: ", SocketText(WSAGetLastError())));
  // A connected socket takes replies from the server only.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0)
    return Fail(Errc::Unavailable, Cat(what(), ": ", SocketText(WSAGetLastError())));
  Event readable;
  Event ended;
  if (readable.get() == WSA_INVALID_EVENT || ended.get() == WSA_INVALID_EVENT)
    return Fail(Errc::IO, Cat(what(), ": event: ", SocketText(WSAGetLastError())));
  // Also makes the socket non-blocking.
  if (WSAEventSelect(sock.get(), readable.get(), FD_READ) != 0)
    return Fail(Errc::IO, Cat(what(), ": select: ", SocketText(WSAGetLastError())));
  HANDLE wake = ended.get();
  auto done_id = ctx.OnDone([wake] { SetEvent(wake); });
  struct Unhook {
    const Context& ctx;
    std::uint64_t id;
    ~Unhook() { ctx.RemoveOnDone(id); }
  } unhook{ctx, done_id};

  const MonoTime until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  for (;;) {
    if (::send(sock.get(), query->data(), static_cast<int>(query->size()), 0) < 0)
      return Fail(Errc::Unavailable, Cat(what(), ": ", SocketText(WSAGetLastError())));
    const MonoTime resend = std::min(until, std::chrono::steady_clock::now() + kResend);
    for (;;) {
      if (ctx.Done()) return Fail(Error::Wrap(what(), ctx.Err()));
      // Whatever is already queued is read before waiting.
      int n = ::recv(sock.get(), buf, sizeof buf, 0);
      if (n >= 0) {
        auto r = ParseReplyA(std::string_view(buf, static_cast<std::size_t>(n)), id);
        if (!r && r.error().Code() == Errc::Protocol) continue;  // not a reply to this query
        if (!r) return Fail(what(), r.error());
        return r;
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Fail(Errc::Unavailable, Cat(what(), ": ", SocketText(err)));
      auto now = std::chrono::steady_clock::now();
      if (now >= resend) break;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(resend - now).count() + 1;
      HANDLE both[2] = {readable.get(), ended.get()};
      DWORD rc = WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(ms));
      if (rc == WAIT_OBJECT_0) WSAResetEvent(readable.get());
      if (rc == WAIT_FAILED) return Fail(Errc::IO, Cat(what(), ": wait: ", SocketText(static_cast<int>(GetLastError()))));
    }
    if (std::chrono::steady_clock::now() >= until) return Fail(Errc::Timeout, Cat(what(), ": i/o timeout"));
  }
}

}  // namespace velmo::apiclient
