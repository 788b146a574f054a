#include "base/fdwait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace velmo {

ContextFd::ContextFd(const Context& ctx) : ctx_(ctx) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fd = fd_;
  id_ = ctx_.OnDone([fd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
}

ContextFd::~ContextFd() {
  ctx_.RemoveOnDone(id_);
  if (fd_ >= 0) ::close(fd_);
}

Result<short> WaitFd(const Context& ctx, int fd, short events, std::optional<Duration> timeout) {
  ContextFd cfd(ctx);
  std::optional<MonoTime> until;
  if (timeout) until = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    int ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
      if (left < 0) return 0;
      ms = static_cast<int>(left) + 1;
    }
    pollfd p[2] = {{fd, events, 0}, {cfd.Fd(), POLLIN, 0}};
    int n = ::poll(p, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errc::IO, Cat("poll: ", std::strerror(errno)));
    }
    if (p[1].revents) return std::unexpected(ctx.Err());
    if (p[0].revents) return p[0].revents;
  }
}

}  // namespace velmo
