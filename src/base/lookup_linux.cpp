#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/lookup_os.h"

namespace velmo::detail {

std::expected<std::vector<IPAddr>, std::string> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  auto addrs = AddressesOf<addrinfo, sockaddr_in, sockaddr_in6>(res, AF_INET, AF_INET6);
  ::freeaddrinfo(res);
  return addrs;
}

}  // namespace velmo::detail
