// Waiting on file descriptors under a Context, for the Linux adapters.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velmo {

// An eventfd that becomes readable when the context ends; poll it beside the
// descriptors of a loop to wake the loop at cancellation or deadline.
class ContextFd {
 public:
  explicit ContextFd(const Context& ctx);
  ~ContextFd();
  ContextFd(const ContextFd&) = delete;
  ContextFd& operator=(const ContextFd&) = delete;
  int Fd() const { return fd_; }

 private:
  const Context& ctx_;
  int fd_ = -1;
  std::uint64_t id_ = 0;
};

// Waits until fd reports one of events (poll flags), the context ends, or the
// timeout passes. Gives the returned events, 0 on the timeout, or the
// context's error.
Result<short> WaitFd(const Context& ctx, int fd, short events, std::optional<Duration> timeout = std::nullopt);

}  // namespace velmo
