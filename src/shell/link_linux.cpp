/*
 * Moves framed messages over a stream socket, where one send or recv may carry only part of a
 * frame, so both directions loop. Receive takes the body's length from a fixed-size header, then
 * reads that many bytes and decodes them.
 */
#include "shell/link_linux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_linux.h"
#include "base/strings.h"

namespace velmo::shell {
namespace {

// Reads n bytes; fewer at the other end's close (the count tells).
Result<std::size_t> ReadFull(int fd, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // A reset counts as a close, so one that comes between frames reaches the caller as Closed,
    // not as a read error.
    if (r < 0 && errno == ECONNRESET) return got;
    if (r < 0) return Fail(FileError("read the window's socket", errno));
    if (r == 0) return got;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

Link::~Link() { ::close(fd_); }

bool Link::Send(const Msg& m) {
  const std::string body = Encode(m);
  if (body.size() > kMaxMessage) return false;
  const std::string frame = Frame(body);
  // Held for the whole frame: between two partial sends another thread's bytes could land inside
  // it.
  std::lock_guard lk(send_);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE.
    ssize_t r = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

Result<Msg> Link::Receive() {
  char header[kFrameHeader];
  auto h = ReadFull(fd_, header, sizeof header);
  if (!h) return Fail(h.error());
  if (*h == 0) return Fail(Errc::Closed, "the other end closed the connection");
  auto n = BodyLength(std::string_view(header, *h));
  if (!n) return Fail(n.error());
  std::string body(*n, '\0');
  auto b = ReadFull(fd_, body.data(), body.size());
  if (!b) return Fail(b.error());
  if (*b != body.size()) return Fail(Errc::Invalid, "malformed message: cut short");
  return Decode(body);
}

void Link::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace velmo::shell
