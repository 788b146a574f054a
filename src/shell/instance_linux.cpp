// The lock is a file locked with flock (released by the kernel however the
// holder ends) beside a Unix socket on which the holder hears "show". Both
// are reached through the folder held open (base/heldir_linux.h): the
// program runs as root in a folder its user can change, so no name there is
// followed, the socket is bound and reached through the folder's
// descriptor, and modes are set on descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/heldir_linux.h"
#include "base/strings.h"
#include "shell/instance.h"

namespace velmo::shell {
namespace {

constexpr std::string_view kKnock = "show\n";
constexpr std::string_view kAnswer = "ok\n";
constexpr std::string_view kClosing = "closing\n";

Error Errno(std::string what, int err) { return Error(Errc::IO, Cat(what, ": ", std::strerror(err))); }

Result<sockaddr_un> SocketAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return Fail(Errc::Invalid, Cat("socket path too long: ", Quote(path)));
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// A name in the folder open as fd, as a path the kernel resolves through
// the descriptor itself: nothing on the way to the folder is looked up again.
std::string AtFd(int fd, std::string_view name = {}) {
  return name.empty() ? Cat("/proc/self/fd/", fd) : Cat("/proc/self/fd/", fd, "/", name);
}

// Waits for fd to turn readable (or writable) at most ms; false on time-out.
bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

class Lock final : public InstanceLock {
 public:
  Lock(HeldDir dir, int lockFd, std::string sockName, std::function<bool()> onShow, Logger log)
      : dir_(std::move(dir)), lockFd_(lockFd), sockName_(std::move(sockName)), onShow_(std::move(onShow)),
        log_(std::move(log)) {}

  Result<void> Listen() {
    auto addr = SocketAddr(AtFd(dir_.Fd(), sockName_));
    if (!addr) return Fail(addr.error());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return Fail(Errno("socket", errno));
    // The socket's own mode is what bind gives the name it makes.
    if (::fchmod(listenFd_, 0600) < 0) return Fail(Errno("chmod the socket", errno));
    // Left by a holder that died, or planted: only the name goes, and bind
    // makes a new one (it follows no link at its last name).
    (void)::unlinkat(dir_.Fd(), sockName_.c_str(), 0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) < 0)
      return Fail(Errno("bind " + dir_.PathOf(sockName_), errno));
    bound_ = true;
    if (::listen(listenFd_, 4) < 0) return Fail(Errno("listen", errno));
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) return Fail(Errno("eventfd", errno));
    thread_ = std::thread([this] { Serve(); });
    return Ok();
  }

  ~Lock() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
      thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (bound_) (void)::unlinkat(dir_.Fd(), sockName_.c_str(), 0);
    if (stopFd_ >= 0) ::close(stopFd_);
    ::close(lockFd_);
  }

 private:
  void Serve() {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[16];
      ssize_t n = WaitFd(c, POLLIN, 2000) ? ::read(c, buf, sizeof buf) : -1;
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with(kKnock.substr(0, 4))) {
        bool showing = !onShow_ || onShow_();
        log_.Info(showing ? "second launch: showing the window" : "second launch: closing, so it starts once this ends");
        std::string_view say = showing ? kAnswer : kClosing;
        (void)!::write(c, say.data(), say.size());
      }
      ::close(c);
    }
  }

  HeldDir dir_;
  int lockFd_;
  std::string sockName_;
  bool bound_ = false;
  std::function<bool()> onShow_;
  Logger log_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

// The holder's socket at name in dir, opened as a path only: a link there,
// or a socket that is not the program's own (another owner, a second name
// of one elsewhere), is not the holder's.
Result<int> OpenSocket(const HeldDir& dir, const std::string& name) {
  int fd = ::openat(dir.Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open " + dir.PathOf(name), errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(Errc::Unavailable, Cat(dir.PathOf(name), ": not the running window's socket"));
  }
  return fd;
}

// Asks the holder to show itself; it may still be setting up its socket.
// false: the holder is closing.
Result<bool> Knock(const HeldDir& dir, const std::string& sockName) {
  Error last(Errc::Unavailable, "no answer");
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto sock = OpenSocket(dir, sockName);
    if (!sock) {
      last = sock.error();
      continue;
    }
    auto addr = SocketAddr(AtFd(*sock));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ::close(*sock);
      return Fail(Errno("socket", errno));
    }
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0;
    if (!connected) last = Errno("connect " + dir.PathOf(sockName), errno);
    ::close(*sock);
    if (!connected) {
      ::close(fd);
      continue;
    }
    bool ok = ::write(fd, kKnock.data(), kKnock.size()) == static_cast<ssize_t>(kKnock.size());
    char buf[16];
    ssize_t n = ok && WaitFd(fd, POLLIN, 2000) ? ::read(fd, buf, sizeof buf) : -1;
    ::close(fd);
    if (n > 0) return !std::string_view(buf, static_cast<size_t>(n)).starts_with(kClosing.substr(0, 4));
    last = Error(Errc::Timeout, "the running window did not answer");
  }
  return Fail(last);
}

// Opens the lock file in dir. A link in its place, stale or pointing
// elsewhere, is no lock of ours: its name is removed and the file made
// afresh. Anything else that is not a regular file of one name (a folder, a
// FIFO, a second name of a file elsewhere) is refused without a write or a
// lock through it, so that the caller does not go on without the lock.
Result<int> OpenLockFile(const HeldDir& dir, const std::string& name, const Logger& log) {
  const std::string path = dir.PathOf(name);
  for (bool repaired = false;; repaired = true) {
    int fd = ::openat(dir.Fd(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0 && errno == ELOOP && !repaired) {
      if (::unlinkat(dir.Fd(), name.c_str(), 0) != 0 && errno != ENOENT) return Fail(Errno("remove the link at " + path, errno));
      log.Warn("single-instance lock: a link in its place was removed", {{"path", path}});
      continue;
    }
    if (fd < 0) return Fail(Errno("open " + path, errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      return Fail(Errc::Invalid, Cat("open ", path, ": not a regular file of one name"));
    }
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Errno("chmod " + path, err));
    }
    return fd;
  }
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(const std::string& dir, const std::string& id,
                                                      std::function<bool()> onShow, Logger log) {
  auto held = HeldDir::Open(dir, MakeMissing{.mode = 0700});
  if (!held) return Fail(held.error());
  const std::string lockName = Cat(id, ".lock"), sockName = Cat(id, ".sock");
  const std::string lockPath = held->PathOf(lockName);
  auto opened = OpenLockFile(*held, lockName, log);
  if (!opened) return Fail(opened.error());
  int fd = *opened;
  const auto until = std::chrono::steady_clock::now() + kWaitForClosing;
  bool waiting = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail(Errno("lock " + lockPath, err));
    }
    if (!waiting) {
      auto r = Knock(*held, sockName);
      if (!r) log.Warn("second launch: the running window was not reached", {{"error", r.error()}});
      if (!r || *r) {
        ::close(fd);
        return std::unique_ptr<InstanceLock>();
      }
      // The holder is closing: the lock is free once it has ended.
      log.Info("second launch: the running window is closing; waiting for it to end");
      waiting = true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      log.Warn("second launch: the closing window did not end");
      return std::unique_ptr<InstanceLock>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto lock = std::make_unique<Lock>(std::move(*held), fd, sockName, std::move(onShow), log);
  // Without the socket the lock still keeps a second window out.
  if (auto r = lock->Listen(); !r) log.Warn("single-instance socket", {{"error", r.error()}});
  return std::unique_ptr<InstanceLock>(std::move(lock));
}

}  // namespace velmo::shell
