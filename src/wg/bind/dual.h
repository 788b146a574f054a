// How the system binds open their two UDP sockets, one per family, on one
// port (bind_linux.cpp, bind_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"

namespace velmo::wg {

template <class Sock>
struct DualSockets {
  Sock v4{};
  std::optional<Sock> v6;  // unset on a host without IPv6
  std::uint16_t port = 0;  // the port both are bound to
};

// Opens the IPv4 socket at port, then the IPv6 one at the port the IPv4 one
// got. With port 0, when that port is taken for IPv6 (Errc::Exists), the
// IPv4 socket is closed and it starts again, 10 times at most; any other
// IPv6 failure leaves IPv4 alone. open(v6, port) opens one socket, portOf
// reads the port a socket got, close closes one.
template <class Sock>
Result<DualSockets<Sock>> OpenDualSockets(std::uint16_t port,
                                          const std::function<Result<Sock>(bool v6, std::uint16_t port)>& open,
                                          const std::function<std::uint16_t(Sock)>& portOf,
                                          const std::function<void(Sock)>& close) {
  Error last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto v4 = open(false, port);
    if (!v4) return Fail(v4.error());
    DualSockets<Sock> out;
    out.v4 = *v4;
    out.port = portOf(*v4);
    auto v6 = open(true, out.port);
    if (!v6 && v6.error().Code() == Errc::Exists && port == 0) {
      close(*v4);
      last = v6.error();
      continue;
    }
    if (v6) out.v6 = *v6;
    return out;
  }
  return Fail(last);
}

}  // namespace velmo::wg
