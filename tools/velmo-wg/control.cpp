#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"

namespace velmo::wgtool {

int ErrnoOf(const Error& e) {
  switch (e.Code()) {
    case Errc::Invalid: return EINVAL;
    case Errc::Protocol: return EPROTO;
    case Errc::Exists: return EADDRINUSE;
    case Errc::Permission: return EPERM;
    case Errc::Closed: return ENODEV;
    default: return EIO;
  }
}

namespace {

bool FillAddr(const std::string& path, sockaddr_un& sa) {
  if (path.size() >= sizeof sa.sun_path) return false;
  sa = {};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads lines until a blank line; false at the end of the stream or after
// 10 s of silence.
bool ReadRequest(int fd, int stop_fd, std::string& pending, std::string& req) {
  for (;;) {
    std::size_t end = pending.find("\n\n");
    if (pending.rfind("\n", 0) == 0) end = 0;  // a blank line alone
    if (end != std::string::npos) {
      req = pending.substr(0, end + 1);
      pending.erase(0, end + 2);
      return true;
    }
    if (pending.size() > (1u << 20)) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0 || p[1].revents) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<ControlSocket> ControlSocket::Listen(const std::string& path) {
  sockaddr_un sa;
  if (!FillAddr(path, sa)) return Fail(Errc::Invalid, Cat("socket path too long: ", path));
  // A daemon that still answers keeps its socket; a dead one's is removed.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(probe);
    if (alive) return Fail(Errc::Exists, Cat(path, " is in use by another daemon"));
  }
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errc::IO, Cat("socket: ", std::strerror(errno)));
  mode_t old = ::umask(0077);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = errno;
  ::umask(old);
  if (r != 0 || ::listen(fd, 16) != 0) {
    if (r == 0) err = errno;
    ::close(fd);
    return Fail(Errc::IO, Cat("listen on ", path, ": ", std::strerror(err)));
  }
  return ControlSocket(fd, path);
}

ControlSocket::~ControlSocket() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

void ControlSocket::ServeOne(wg::Device& dev, int stop_fd) {
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  std::string pending, req;
  while (ReadRequest(c, stop_fd, pending, req)) {
    std::string_view r = req;
    std::size_t nl = r.find('\n');
    std::string_view op = r.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : r.substr(nl + 1);
    std::string answer;
    if (op == "get=1") {
      auto got = dev.IpcGet();
      answer = got ? Cat(*got, "errno=0\n\n") : Cat("errno=", ErrnoOf(got.error()), "\n\n");
    } else if (op == "set=1") {
      auto set = dev.IpcSet(body);
      answer = set ? std::string("errno=0\n\n") : Cat("errno=", ErrnoOf(set.error()), "\n\n");
      if (!set) std::fprintf(stderr, "velmo-wg: set: %s\n", set.error().Text().c_str());
    } else {
      answer = Cat("errno=", EINVAL, "\n\n");
    }
    if (!WriteAll(c, answer)) break;
  }
  ::close(c);
}

}  // namespace velmo::wgtool
