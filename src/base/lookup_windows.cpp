#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/dll_windows.h"
#include "base/lookup_os.h"
#include "base/strings.h"

namespace velmo::detail {

std::expected<std::vector<IPAddr>, std::string> ResolveHost(const std::string& host) {
  static const int started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (started != 0) return std::unexpected(Cat("WSAStartup: ", velmo::win::SystemText(static_cast<unsigned long>(started))));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  std::wstring name = velmo::win::Wide(host);
  if (int rc = GetAddrInfoW(name.c_str(), nullptr, &hints, &res); rc != 0)
    return std::unexpected(velmo::win::SystemText(static_cast<unsigned long>(rc)));
  auto addrs = AddressesOf<ADDRINFOW, sockaddr_in, sockaddr_in6>(res, AF_INET, AF_INET6);
  FreeAddrInfoW(res);
  return addrs;
}

}  // namespace velmo::detail
