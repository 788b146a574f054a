#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "apiclient/dns.h"
#include "base/fd_linux.h"
#include "base/fdwait.h"
#include "base/sockaddr_os.h"
#include "base/strings.h"

namespace velmo::apiclient {
namespace {

// A lost query or reply is sent again after this long.
constexpr Duration kResend = std::chrono::seconds(1);

std::uint16_t RandomID() {
  static thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<std::uint16_t>(gen());
}

}  // namespace

Result<std::vector<IPAddr>> LookupA(const Context& ctx, const AddrPort& server, std::string_view host, Duration bound) {
  auto what = [&] { return Cat("lookup ", host, " on ", server.ToString()); };
  std::uint16_t id = RandomID();
  auto query = BuildQueryA(id, host);
  if (!query) return Fail(what(), query.error());

  sockaddr_storage ss;
  const SockLen sslen = ToSockaddr(server, ss);
  Fd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(Errc::IO, Cat(what(), ": socket: ", std::strerror(errno)));
  // A connected socket takes replies from the server only.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0)
    return Fail(Errc::Unavailable, Cat(what(), ": ", std::strerror(errno)));

  const MonoTime until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  for (;;) {
    if (::send(fd.get(), query->data(), query->size(), 0) < 0)
      return Fail(Errc::Unavailable, Cat(what(), ": ", std::strerror(errno)));
    const MonoTime resend = std::min(until, std::chrono::steady_clock::now() + kResend);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= resend) break;
      auto ev = WaitFd(ctx, fd.get(), POLLIN, resend - now);
      if (!ev) return Fail(what(), ev.error());
      if (*ev == 0) break;
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(Errc::Unavailable, Cat(what(), ": ", std::strerror(errno)));
      }
      auto r = ParseReplyA(std::string_view(buf, static_cast<std::size_t>(n)), id);
      if (!r && r.error().Code() == Errc::Protocol) continue;  // not a reply to this query
      if (!r) return Fail(what(), r.error());
      return r;
    }
    if (std::chrono::steady_clock::now() >= until) return Fail(Errc::Timeout, Cat(what(), ": i/o timeout"));
  }
}

}  // namespace velmo::apiclient
