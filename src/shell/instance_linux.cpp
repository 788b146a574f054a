// The lock is a file locked with flock (released by the kernel however the
// holder ends) beside a Unix socket on which the holder hears "show".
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
#include <filesystem>
#include <thread>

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
  Lock(int lockFd, std::string sockPath, std::function<bool()> onShow, Logger log)
      : lockFd_(lockFd), sockPath_(std::move(sockPath)), onShow_(std::move(onShow)), log_(std::move(log)) {}

  Result<void> Listen() {
    auto addr = SocketAddr(sockPath_);
    if (!addr) return Fail(addr.error());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return Fail(Errno("socket", errno));
    ::unlink(sockPath_.c_str());  // left by a holder that died; we hold the lock now
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) < 0) return Fail(Errno("bind " + sockPath_, errno));
    ::chmod(sockPath_.c_str(), 0600);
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
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      ::unlink(sockPath_.c_str());
    }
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

  int lockFd_;
  std::string sockPath_;
  std::function<bool()> onShow_;
  Logger log_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

// Asks the holder to show itself; it may still be setting up its socket.
// false: the holder is closing.
Result<bool> Knock(const std::string& sockPath) {
  auto addr = SocketAddr(sockPath);
  if (!addr) return Fail(addr.error());
  Error last(Errc::Unavailable, "no answer");
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errno("socket", errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) < 0) {
      last = Errno("connect " + sockPath, errno);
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

// Opens the lock file. A link in its place, stale or pointing elsewhere, is
// no lock of ours: it is removed and the file made afresh. Anything else that
// is not a regular file (a folder, a FIFO) is refused, so that the caller
// does not go on without the lock.
Result<int> OpenLockFile(const std::string& path, const Logger& log) {
  for (bool repaired = false;; repaired = true) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0 && errno == ELOOP && !repaired) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Errno("remove the link at " + path, errno));
      log.Warn("single-instance lock: a link in its place was removed", {{"path", path}});
      continue;
    }
    if (fd < 0) return Fail(Errno("open " + path, errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(Errc::Invalid, Cat("open ", path, ": not a regular file"));
    }
    return fd;
  }
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(const std::string& dir, const std::string& id,
                                                      std::function<bool()> onShow, Logger log) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errc::IO, Cat("create ", Quote(dir), ": ", ec.message()));
  std::string lockPath = Cat(dir, "/", id, ".lock");
  std::string sockPath = Cat(dir, "/", id, ".sock");
  auto opened = OpenLockFile(lockPath, log);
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
      auto r = Knock(sockPath);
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
  auto lock = std::make_unique<Lock>(fd, sockPath, std::move(onShow), log);
  // Without the socket the lock still keeps a second window out.
  if (auto r = lock->Listen(); !r) log.Warn("single-instance socket", {{"error", r.error()}});
  return std::unique_ptr<InstanceLock>(std::move(lock));
}

}  // namespace velmo::shell
