// The control socket of velmo-wg: the cross-platform WireGuard configuration
// protocol on a UNIX stream socket. A request is "set=1\n" with key=value
// lines, or "get=1\n", each ended by a blank line; the answer ends with
// "errno=N\n\n" (0 on success).
#pragma once

#include <string>

#include "base/error.h"
#include "wg/device.h"

namespace velmo::wgtool {

// The errno number that a failed configuration call answers with.
int ErrnoOf(const Error& e);

class ControlSocket {
 public:
  // Binds path (replacing a stale socket; Errc::Exists while another daemon
  // answers on it).
  static Result<ControlSocket> Listen(const std::string& path);
  ControlSocket(ControlSocket&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  ~ControlSocket();
  int Fd() const { return fd_; }
  // Accepts one connection and serves its requests until it closes, goes
  // quiet for 10 s, or stop_fd turns readable.
  void ServeOne(wg::Device& dev, int stop_fd);

 private:
  ControlSocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace velmo::wgtool
