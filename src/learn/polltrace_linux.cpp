// The network trace on Linux: the sockets of the IPv4 tables polled twice a
// second, each connected socket giving one send event per poll in the
// record layout of the kernel trace.
//
// Kernels under lockdown (confidentiality) refuse every BPF program that
// reads kernel memory, and those are the only ones that see each packet with
// its process; so the trace reads the tables instead. It sees established TCP
// connections and connected UDP sockets, not the datagrams of unconnected
// ones, and its events carry no sizes.
//
// Session names are taken with a lock file per name (flock), held while the
// session runs and dropped by the kernel when the process ends: a name held
// by another process is another running copy's, and is left alone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "learn/polltrace_linux.h"
#include "learn/system.h"

namespace velmo::learn {

namespace {

std::string DefaultLockDir() {
  if (geteuid() == 0) return "/run/velmo";
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return Cat(x, "/velmo");
  return Cat("/tmp/velmo-", geteuid());
}

std::string Octal(unsigned mode) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", mode & 07777);
  return b;
}

std::string LockPath(const std::string& dir, std::string_view name) {
  std::string file;
  for (char c : name) file.push_back(c == ' ' || c == '/' ? '-' : c);
  return Cat(dir, "/", file, ".lock");
}

// The lock folder must be a folder of the user's own that nobody else may
// write to (in /tmp anyone may have made it first, or put a link there).
Result<void> CheckLockDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Errc::IO, Cat("make ", dir, ": ", std::strerror(errno)));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return Fail(Errc::IO, Cat("stat ", dir, ": ", std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(Errc::Invalid, Cat("lock folder ", dir, " is not a folder"));
  if (st.st_uid != geteuid()) return Fail(Errc::Invalid, Cat("lock folder ", dir, " belongs to another user"));
  if ((st.st_mode & 07777) != 0700)
    return Fail(Errc::Invalid, Cat("lock folder ", dir, " is open to other users (mode ", Octal(st.st_mode), ")"));
  return Ok();
}

// The lock fd of the name, or Exists when another process holds it.
Result<int> TakeName(const std::string& dir, std::string_view name) {
  if (auto ok = CheckLockDir(dir); !ok) return Fail(ok.error());
  std::string path = LockPath(dir, name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    int e = errno;
    return Fail(e == EACCES || e == EPERM ? Errc::Permission : e == ELOOP ? Errc::Invalid : Errc::IO,
                Cat("open ", path, ": ", std::strerror(e)));
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(Errc::Invalid, Cat("lock ", path, " is not a regular file"));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    std::string owner(32, '\0');
    ssize_t n = pread(fd, owner.data(), owner.size(), 0);
    owner.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    close(fd);
    if (e == EWOULDBLOCK)
      return Fail(Errc::Exists, Cat("trace ", Quote(name), " runs in another copy of the program (process ",
                                    TrimSpace(owner), ")"));
    return Fail(Errc::IO, Cat("lock ", path, ": ", std::strerror(e)));
  }
  std::string me = Cat(getpid(), "\n");
  if (ftruncate(fd, 0) == 0 && pwrite(fd, me.data(), me.size(), 0) < 0) {
    // The owner's number is only shown in messages.
  }
  return fd;
}

class PollRun final : public TraceRun {
 public:
  PollRun(int lock_fd, int slot, Duration interval, std::shared_ptr<System> sys)
      : lock_fd_(lock_fd), slot_(slot), interval_(interval), sys_(std::move(sys)) {}
  ~PollRun() override { close(lock_fd_); }

  Result<void> Process(const std::function<void(const eventRecord&)>& deliver) override {
    std::unique_lock l(mu_);
    while (!stopped_) {
      l.unlock();
      Poll(deliver);
      l.lock();
      cv_.wait_for(l, interval_, [&] { return stopped_; });
    }
    return Ok();
  }

  void Stop() override {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  void Emit(const std::function<void(const eventRecord&)>& deliver, std::uint16_t id, std::uint32_t pid,
            const AddrPort& remote, const AddrPort& local) {
    auto payload = encodePayload(pid, 0, remote.Addr(), local.Addr(), remote.Port(), local.Port());
    eventRecord r;
    r.ProcessID = pid;
    r.ProviderID = kKernelNetwork;
    r.ID = id;
    r.UserData = payload.data();
    r.UserDataLength = payload.size();
    r.UserContext = static_cast<std::uintptr_t>(slot_);
    deliver(r);
  }

  void Poll(const std::function<void(const eventRecord&)>& deliver) {
    std::vector<TCPRow> tcp;
    std::vector<UDPRow> udp;
    sys_->Tables(tcp, udp);
    for (const TCPRow& t : tcp)
      if (t.State == kTCPEstablished && t.PID != 0) Emit(deliver, 10, t.PID, t.Remote, t.Local);
    for (const UDPRow& u : udp)
      if (u.Remote.IsValid() && u.PID != 0) Emit(deliver, 42, u.PID, u.Remote, u.Local);
  }

  int lock_fd_;
  int slot_;
  Duration interval_;
  std::shared_ptr<System> sys_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class PollSource final : public TraceSource {
 public:
  explicit PollSource(PollOptions o) : o_(std::move(o)) {
    if (o_.lock_dir.empty()) o_.lock_dir = DefaultLockDir();
  }

  Result<std::unique_ptr<TraceRun>> Start(std::string_view name, int slot) override {
    auto fd = TakeName(o_.lock_dir, name);
    if (!fd) return Fail(fd.error());
    std::call_once(logged_, [&] {
      o_.log.Info("network trace polls the socket tables",
                  {{"why", "kernel tracing of packets is not available here"}, {"every", o_.interval}});
    });
    return std::unique_ptr<TraceRun>(
        std::make_unique<PollRun>(*fd, slot, o_.interval, o_.system ? o_.system : CurrentSystem()));
  }

  // A name whose lock nobody holds is free already: the process that held it
  // ended and the kernel dropped its lock, so nothing is left to stop.
  Result<void> StopLeftover(std::string_view name) override {
    auto fd = TakeName(o_.lock_dir, name);
    if (!fd) return Fail(fd.error());
    close(*fd);
    return Ok();
  }

 private:
  PollOptions o_;
  std::once_flag logged_;
};

}  // namespace

std::shared_ptr<TraceSource> NewPollSource(PollOptions o) { return std::make_shared<PollSource>(std::move(o)); }

std::shared_ptr<TraceSource> NewTraceSource() { return NewPollSource({}); }

}  // namespace velmo::learn
