#include "probe/hostport.h"

#include "base/strings.h"

namespace velmo::probe {

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return Fail(Errc::Invalid, Cat("address ", addr, ": ", why)); };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected bracket in address");
  }
  if (host.empty()) return bad("missing host in address");
  auto p = ParseUint(port, 65535);
  if (!p) return bad("invalid port");
  return HostPort{std::string(host), static_cast<std::uint16_t>(*p)};
}

}  // namespace velmo::probe
