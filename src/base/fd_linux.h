// A file descriptor owned by a scope, for the Linux adapters.
#pragma once

#include <unistd.h>

namespace velmo {

// Closes the descriptor it holds (when one, >= 0) at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace velmo
