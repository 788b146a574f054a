#include "base/lookup.h"
#include "base/strings.h"
#include "probe/conn_windows.h"
#include "probe/dial.h"
#include "probe/hostport.h"

namespace velmo::probe {

Result<std::unique_ptr<Conn>> DialUDP(const Context& ctx, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  IPAddr ip;
  if (auto lit = IPAddr::Parse(hp->host)) {
    ip = lit->Unmap();
  } else {
    auto r = LookupHost(ctx, hp->host, kLookupBound);
    if (!r) return Fail(Cat("dial udp ", addr), r.error());
    ip = r->front().Unmap();
  }
  AddrPort remote(ip, hp->port);
  auto s = OpenUDP(remote, IPAddr());
  if (!s) return Fail(Cat("dial udp ", addr), s.error());
  return std::unique_ptr<Conn>(new SocketConn(*s, {ip.Is4() ? "udp4" : "udp6", remote}));
}

}  // namespace velmo::probe
