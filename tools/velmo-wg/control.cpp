/*
 * Serves the device's text configuration protocol on a UNIX socket, with one thread for each
 * client. Listen claims the path, AcceptOne starts a thread running Serve, and Serve alternates
 * between ReadRequest and Answer until the client leaves, runs out of time or the object is
 * destroyed. The threads share the device, the mutex that orders changes and the stop eventfd. The
 * client list has no lock, so AcceptOne and the destructor must not run at the same time.
 */
#include "control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "wg/control/uapi.h"

namespace velmo::wgtool {

// Maps the library's error codes to the numbers clients see; codes without a case of their own
// become EIO.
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

// The number goes out negated and the blank line ends the answer: EINVAL, 22 on Linux, is sent as
// "errno=-22".
std::string ErrnoLine(int e) { return Cat("errno=", -e, "\n\n"); }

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

// End covers a closed connection, a read error, a timeout and the stop signal alike, since Serve
// hangs up without an answer in each case.
enum class Read { Request, End, TooLong };

// Reads until a blank line ends a request. The whole request, from the start
// of the wait, must come within kRequestTime.
Read ReadRequest(int fd, int stop_fd, std::string& pending, std::string& req) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + ControlSocket::kRequestTime;
  std::size_t scanned = 0;
  for (;;) {
    // A line feed at the very start is an empty request, which has no "\n\n" of its own to find.
    // Answer refuses it with EINVAL.
    std::size_t end = pending.rfind("\n", 0) == 0 ? 0 : pending.find("\n\n", scanned);
    if (end != std::string::npos) {
      // The request keeps its last line feed and loses the blank line: "get=1\n\n" gives
      // "get=1\n". What follows stays in pending for the next call, so requests sent together are
      // answered in turn.
      req = pending.substr(0, end + 1);
      pending.erase(0, end + 2);
      return Read::Request;
    }
    // Searching resumes at the last byte, because the two line feeds may arrive in separate reads.
    // After "get=1\n" scanned is 5, and a following "\n" completes the match there.
    scanned = pending.empty() ? 0 : pending.size() - 1;
    if (pending.size() > ControlSocket::kMaxRequest) return Read::TooLong;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Read::End;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // The stop signal wins over data that is ready, so a busy client cannot hold up the
    // destructor.
    if (n <= 0 || p[1].revents) return Read::End;
    char buf[65536];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Read::End;
    pending.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Answers one request, whose first line is the operation and the rest its settings. A get does not
// take set_mu, so it does not wait for a set in progress.
std::string Answer(wg::Device& dev, std::mutex& set_mu, std::string_view r) {
  std::size_t nl = r.find('\n');
  std::string_view op = r.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : r.substr(nl + 1);
  if (op == "get=1") {
    auto v = dev.View();
    return v ? Cat(wg::FormatGet(*v), "errno=0\n\n") : ErrnoLine(ErrnoOf(v.error()));
  }
  if (op != "set=1") return ErrnoLine(EINVAL);
  // Parsing against the obfuscation in force and applying are one step, so
  // that two clients' single settings cannot undo each other.
  std::lock_guard lk(set_mu);
  auto v = dev.View();
  // A failed view and a failed parse or apply end up in the same result, so they share the exit
  // below.
  Result<void> set = v ? Result<void>() : Fail(v.error());
  if (set) {
    auto change = wg::ParseSet(body, v->obfuscation);
    set = change ? dev.Apply(*change) : Fail(change.error());
  }
  if (set) return "errno=0\n\n";
  std::fprintf(stderr, "velmo-wg: set: %s\n", set.error().Text().c_str());
  return ErrnoLine(ErrnoOf(set.error()));
}

Result<std::unique_ptr<ControlSocket>> ControlSocket::Listen(const std::string& path, wg::Device& dev) {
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
  // bind creates the socket file under this mask, which leaves group and others without access
  // from the first moment. The mask belongs to the whole process, so it is put back at once, and
  // errno is saved before later calls can change it.
  mode_t old = ::umask(0077);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = errno;
  ::umask(old);
  if (r != 0 || ::listen(fd, 16) != 0) {
    if (r == 0) err = errno;
    ::close(fd);
    return Fail(Errc::IO, Cat("listen on ", path, ": ", std::strerror(err)));
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errc::IO, Cat("eventfd: ", std::strerror(err)));
  }
  // From here on the object owns both descriptors and the socket file, and its destructor releases
  // them.
  return std::unique_ptr<ControlSocket>(new ControlSocket(fd, stop, path, dev));
}

ControlSocket::~ControlSocket() {
  std::uint64_t one = 1;
  // Nobody reads the eventfd, so this one write keeps it readable and wakes the waiting client
  // threads together. They must be joined before it is closed, as they poll it.
  [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
  for (auto& c : clients_)
    if (c.thread.joinable()) c.thread.join();
  ::close(stop_fd_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

void ControlSocket::Reap() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->done.load()) {
      // done is set as the thread's last step, so this join waits only for the thread to exit.
      it->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlSocket::AcceptOne() {
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  // Finished clients are cleared first, so that they do not count against the limit below.
  Reap();
  if (clients_.size() >= kMaxClients) {
    ::close(c);
    return;
  }
  Client& cl = clients_.emplace_back();
  // The thread holds a reference to its own entry, so entries must not move while others are added
  // or erased.
  cl.thread = std::thread([this, c, &cl] {
    Serve(c);
    cl.done = true;
  });
}

void ControlSocket::Serve(int c) {
  // pending outlives the single request, as it may already hold the start of the next one.
  std::string pending, req;
  for (;;) {
    Read r = ReadRequest(c, stop_fd_, pending, req);
    if (r == Read::TooLong) {
      (void)WriteAll(c, ErrnoLine(EMSGSIZE));
      break;
    }
    if (r == Read::End || !WriteAll(c, Answer(dev_, set_mu_, req))) break;
  }
  ::close(c);
}

}  // namespace velmo::wgtool
