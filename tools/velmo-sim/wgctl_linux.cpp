/*
 * Talks to a tunnel daemon as a client that opens a fresh connection for each request. DeviceSet
 * and DeviceGet build the request text, Exchange sends it and collects the answer up to its blank
 * line, and CheckErrno strips the closing status line and turns a nonzero status into an error. No
 * state is kept between calls, and the descriptor from Connect is closed on each way out.
 */
#include "wgctl_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace velmo::sim {

namespace {

// Gives a connected descriptor that the caller must close, or -1.
int Connect(const std::string& path) {
  sockaddr_un sa{};
  // The path must leave one byte of sun_path for the terminating zero, which the zeroed structure
  // supplies: with the 108 bytes of Linux, 107 characters are the longest that pass.
  if (path.size() >= sizeof sa.sun_path) return -1;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its answer up to the blank line that ends it.
Result<std::string> Exchange(const std::string& path, std::string_view request, Duration timeout) {
  int fd = Connect(path);
  if (fd < 0) return Fail(Errc::Unavailable, Cat("control socket ", path, ": ", std::strerror(errno)));
  // All reads below share this one deadline, so an answer that trickles in cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view out = request;
  while (!out.empty()) {
    // With MSG_NOSIGNAL a daemon that has hung up gives an error here instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Fail(Errc::IO, Cat("control socket ", path, ": write failed"));
    }
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string in;
  for (;;) {
    if (auto end = in.find("\n\n"); end != std::string::npos) {
      // Keeps the line feed of the last line and drops the blank one: "a=1\nerrno=0\n\n" becomes
      // "a=1\nerrno=0\n".
      in.resize(end + 1);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The test of left comes first because poll takes a negative timeout as no limit at all.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ::close(fd);
      return Fail(Errc::Timeout, Cat("control socket ", path, ": no answer"));
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Fail(Errc::IO, Cat("control socket ", path, ": closed before the answer"));
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return in;
}

// Splits off the closing "errno=N" line and fails unless N is 0.
Result<std::string> CheckErrno(const std::string& path, std::string answer) {
  auto pos = answer.rfind("errno=");
  // The match must begin a line, so "xerrno=0" does not count. A set's answer may be the status
  // line alone, which is the case of pos 0.
  if (pos == std::string::npos || (pos != 0 && answer[pos - 1] != '\n'))
    return Fail(Errc::Protocol, Cat("control socket ", path, ": answer without errno"));
  std::string_view num = TrimSpace(std::string_view(answer).substr(pos + 6));
  // num points into answer, so the error text must be built before answer is cut.
  if (num != "0") return Fail(Errc::IO, Cat("control socket ", path, ": the device refused the configuration (errno ", num, ")"));
  answer.resize(pos);
  return answer;
}

}  // namespace

std::string ControlSocketPath(const std::string& ifname) { return Cat("/var/run/wireguard/", ifname, ".sock"); }

bool ControlSocketAlive(const std::string& path) {
  int fd = Connect(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Result<void> DeviceSet(const std::string& path, std::string_view lines, Duration timeout) {
  // The last line feed makes the blank line that ends the request, which holds for empty lines
  // too: "set=1\n\n".
  auto a = Exchange(path, Cat("set=1\n", lines, "\n"), timeout);
  if (!a) return Fail(a.error());
  if (auto r = CheckErrno(path, std::move(*a)); !r) return Fail(r.error());
  return Ok();
}

Result<std::string> DeviceGet(const std::string& path, Duration timeout) {
  auto a = Exchange(path, "get=1\n\n", timeout);
  if (!a) return Fail(a.error());
  return CheckErrno(path, std::move(*a));
}

}  // namespace velmo::sim
