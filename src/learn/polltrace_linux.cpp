// The network trace on Linux where the kernel trace cannot be loaded: the
// sockets of the IPv4 tables polled twice a second, each connected socket
// giving one send event per poll in the record layout of the kernel trace.
// It sees established TCP connections and connected UDP sockets, not the
// datagrams of unconnected ones, and its events carry no sizes.
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "learn/polltrace_linux.h"
#include "learn/tracelock_linux.h"
#include "learn/system.h"

namespace velmo::learn {

namespace {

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

  bool CountsBytes() const override { return false; }
  Duration PollInterval() const override { return interval_; }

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
};

}  // namespace

std::shared_ptr<TraceSource> NewPollSource(PollOptions o) { return std::make_shared<PollSource>(std::move(o)); }

}  // namespace velmo::learn
