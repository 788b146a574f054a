// Socket addresses of this system from and to AddrPort, for the adapters
// that talk to the socket API (files named *_linux.cpp / *_windows.cpp); the
// portable code never includes this header.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "base/netaddr.h"

namespace velmo {

#ifdef _WIN32
using SockLen = int;
using NativeSocket = SOCKET;
#else
using SockLen = socklen_t;
using NativeSocket = int;
#endif

// ss filled for ap (an address of neither family gives the IPv6 any
// address); its length.
inline SockLen ToSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  const IPAddr& ip = ap.Addr();
  if (ip.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ap.Port());
    std::memcpy(&sa->sin_addr, ip.Bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(ap.Port());
  if (ip.Is6()) std::memcpy(&sa->sin6_addr, ip.Bytes(), 16);
  return sizeof(sockaddr_in6);
}

// The address in ss; an invalid one for another family.
inline AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    return AddrPort(IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr)), ntohs(sa->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    return AddrPort(IPAddr::V6(b), ntohs(sa->sin6_port));
  }
  return {};
}

// The address s is bound to; an invalid one when the system cannot say.
inline AddrPort LocalAddrOf(NativeSocket s) {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

}  // namespace velmo
