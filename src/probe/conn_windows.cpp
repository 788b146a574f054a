#include "probe/conn_windows.h"

#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>

#include "base/dll_windows.h"
#include "base/strings.h"

namespace velmo::probe {

Result<void> StartWinsock() {
  static const int rc = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (rc != 0) return Fail(Errc::IO, Cat("winsock: ", WSAText(rc)));
  return Ok();
}

std::string WSAText(int err) {
  std::string t = velmo::win::SystemText(static_cast<unsigned long>(err));
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

Errc ErrcOfWSA(int err) {
  switch (err) {
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    case WSAECONNRESET:
      return Errc::Unavailable;
    case WSAEACCES:
      return Errc::Permission;
    default:
      return Errc::IO;
  }
}

std::uint32_t InterfaceIndexOf(const IPAddr& a_in) {
  using GetTable = DWORD(WINAPI*)(ADDRESS_FAMILY, PMIB_UNICASTIPADDRESS_TABLE*);
  using FreeTable = VOID(WINAPI*)(PVOID);
  static const auto get = velmo::win::Bind<GetTable>(L"iphlpapi.dll", "GetUnicastIpAddressTable");
  static const auto free_table = velmo::win::Bind<FreeTable>(L"iphlpapi.dll", "FreeMibTable");
  if (!get || !free_table) return 0;
  IPAddr a = a_in.Unmap();
  PMIB_UNICASTIPADDRESS_TABLE t = nullptr;
  if (get(a.Is4() ? AF_INET : AF_INET6, &t) != NO_ERROR) return 0;
  std::uint32_t index = 0;
  for (ULONG i = 0; i < t->NumEntries && index == 0; ++i) {
    const SOCKADDR_INET& s = t->Table[i].Address;
    sockaddr_storage ss{};
    std::memcpy(&ss, &s, std::min(sizeof ss, sizeof s));
    if (FromSockaddr(ss).Addr() == a) index = t->Table[i].InterfaceIndex;
  }
  free_table(t);
  return index;
}

Result<void> SetUnicastInterface(SOCKET s, bool v6, std::uint32_t index) {
  // IPv4 takes the index in network byte order, IPv6 in host order.
  DWORD v = v6 ? index : htonl(index);
  int rc = v6 ? setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v)
              : setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v);
  if (rc != 0) {
    int err = WSAGetLastError();
    return Fail(ErrcOfWSA(err), Cat("setsockopt ", v6 ? "IPV6_UNICAST_IF" : "IP_UNICAST_IF", ": ", WSAText(err)));
  }
  return Ok();
}

Result<void> IgnoreConnReset(SOCKET s) {
  BOOL off = FALSE;
  DWORD ret = 0;
  if (WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr) != 0) {
    int err = WSAGetLastError();
    return Fail(ErrcOfWSA(err), Cat("SIO_UDP_CONNRESET: ", WSAText(err)));
  }
  return Ok();
}

Result<SOCKET> OpenUDP(const AddrPort& remote_in, const IPAddr& src_in) {
  if (auto r = StartWinsock(); !r) return Fail(r.error());
  AddrPort remote(remote_in.Addr().Unmap(), remote_in.Port());
  bool v6 = !remote.Addr().Is4();
  SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    // Out of sockets or buffers: this computer's shortage, not the peer's.
    Errc code = err == WSAEMFILE || err == WSAENOBUFS ? Errc::Exhausted : ErrcOfWSA(err);
    return Fail(code, Cat("socket: ", WSAText(err)));
  }
  auto fail = [&](const Error& e) {
    closesocket(s);
    return Fail(e);
  };
  if (auto r = IgnoreConnReset(s); !r) return fail(r.error());
  sockaddr_storage ss{};
  IPAddr src = src_in.Unmap();
  if (src.IsValid()) {
    int n = ToSockaddr(AddrPort(src, 0), ss);
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
      int err = WSAGetLastError();
      return fail(Error(ErrcOfWSA(err), Cat("bind ", src, ": ", WSAText(err))));
    }
    // The source alone does not steer a datagram: the tunnel's routes would
    // take a target they cover. The source's interface does.
    if (std::uint32_t index = InterfaceIndexOf(src); index != 0)
      if (auto r = SetUnicastInterface(s, v6, index); !r) return fail(r.error());
  }
  int n = ToSockaddr(remote, ss);
  if (connect(s, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    int err = WSAGetLastError();
    return fail(Error(ErrcOfWSA(err), Cat("connect: ", WSAText(err))));
  }
  return s;
}

SocketConn::SocketConn(SOCKET s, Options o)
    : s_(s), readable_(WSACreateEvent()), wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), opt_(std::move(o)) {
  // The event makes the socket non-blocking; a read that finds nothing waits
  // on it beside the close event.
  WSAEventSelect(s_, readable_, FD_READ | FD_CLOSE);
  local_ = LocalAddrOf(s_);
}

SocketConn::~SocketConn() { Close(); }

bool SocketConn::Enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void SocketConn::Leave() {
  std::lock_guard lk(mu_);
  if (--inside_ == 0) idle_.notify_all();
}

void SocketConn::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  SetEvent(wake_);
  // The socket goes only after every call has left it.
  idle_.wait(lk, [&] { return inside_ == 0; });
  closesocket(s_);
  WSACloseEvent(readable_);
  CloseHandle(wake_);
  s_ = INVALID_SOCKET;
}

Error SocketConn::OpError(const char* op, int err) const {
  return Error(ErrcOfWSA(err), Cat(op, " ", opt_.network, " ", local_, "->",
                                   opt_.remote.Addr().IsValid() ? opt_.remote.ToString() : std::string(), ": ",
                                   WSAText(err)));
}

Result<void> SocketConn::Write(std::span<const std::uint8_t> datagram) {
  if (!Enter()) return Fail(Errc::Closed, "use of closed network connection");
  int n = send(s_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0);
  int err = n < 0 ? WSAGetLastError() : 0;
  Leave();
  if (n < 0) return Fail(OpError("write", err));
  return Ok();
}

Result<std::size_t> SocketConn::Read(std::span<std::uint8_t> buf, MonoTime deadline, MonoTime*) {
  if (!Enter()) return Fail(Errc::Closed, "use of closed network connection");
  struct Guard {
    SocketConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  for (;;) {
    if (WaitForSingleObject(wake_, 0) == WAIT_OBJECT_0) return Fail(Errc::Closed, "use of closed network connection");
    int n = recv(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err == WSAEMSGSIZE) return buf.size();  // cut to the buffer, as on other systems
    if (err != WSAEWOULDBLOCK) return Fail(OpError("read", err));
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return Fail(Errc::Timeout, Cat("read ", opt_.network, " ", local_, ": i/o timeout"));
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    HANDLE evs[2] = {readable_, wake_};
    DWORD w = WaitForMultipleObjects(2, evs, FALSE, static_cast<DWORD>(std::min<long long>(ms, 0x7fffffff)));
    if (w == WAIT_OBJECT_0 + 1) return Fail(Errc::Closed, "use of closed network connection");
    if (w == WAIT_OBJECT_0) WSAResetEvent(readable_);  // the next recv arms it again
  }
}

}  // namespace velmo::probe
