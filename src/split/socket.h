// An open socket of the operating system, owned: closed when the value goes.
#pragma once

#include <cstdint>
#include <utility>

namespace velmo::split {

class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : h_(handle) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return h_ >= 0; }
  // The descriptor (Linux) or SOCKET (Windows).
  std::intptr_t Handle() const { return h_; }
  // Gives the handle up without closing it.
  std::intptr_t Release() { return std::exchange(h_, -1); }
  void Close();
  // The close that follows (Close, or the value's end) resets a TCP
  // connection rather than ending its stream.
  void ResetOnClose();

 private:
  std::intptr_t h_ = -1;
};

}  // namespace velmo::split
