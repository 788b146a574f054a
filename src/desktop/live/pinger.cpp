// The live ping's echo senders that need nothing of the system but the
// probe's connections; the system's side opens the UDP socket
// (pinger_linux.cpp, pinger_windows.cpp).
#include "desktop/live/pinger.h"

#include "probe/dial.h"
#include "probe/icmpecho.h"
#include "probe/udpecho.h"

namespace velmo::desktop {

namespace {

constexpr std::size_t kICMPData = 56;
constexpr std::size_t kUDPRequest = 64;

}  // namespace

Result<std::unique_ptr<LivePinger>> newPinger(const IPAddr& target, const IPAddr& src, Clock& clock) {
  if (!target.IsValid()) return std::unique_ptr<LivePinger>();
  auto conn = probe::DialICMPFrom(target, src);
  if (!conn) return Fail(conn.error());
  auto echo = probe::NewICMPEcho(std::move(*conn), target.Unmap().Is6(), kICMPData);
  if (!echo) return Fail(echo.error());
  return std::unique_ptr<LivePinger>(new Pinger(std::move(*echo), clock));
}

Result<std::unique_ptr<LivePinger>> udpPinger(std::unique_ptr<probe::Conn> conn, Clock& clock) {
  auto echo = probe::NewUDPEcho(std::move(conn), kUDPRequest);
  if (!echo) return Fail(echo.error());
  return std::unique_ptr<LivePinger>(new Pinger(std::move(*echo), clock));
}

}  // namespace velmo::desktop
