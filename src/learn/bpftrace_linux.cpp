// The programs (bpf/trace.bpf.c) are built into this file by the build and
// loaded with libbpf when a session starts; each session has its own copy,
// attached to the cgroup v2 root through links that only its file
// descriptors hold: nothing is pinned, so closing them, or the end of the
// process in any way, detaches everything.
//
// Every packet of the computer passes through the ring buffer, or once the
// session is narrowed to some processes, theirs and those of sockets whose
// process is not known yet; the slot's callback picks what it wants. A packet's process is the one recorded for
// its socket by the socket hooks; a packet of a socket no hook has seen yet
// (an accepted connection before its first receive) gets the process that
// later events of the same socket name.
#include "learn/bpftrace_linux.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/strings.h"
#include "learn/tracelock_linux.h"
#include "trace.skel.h"

namespace velmo::learn {

namespace {

// The event the programs write (struct event of trace.bpf.c).
struct Event {
  std::uint64_t cookie;
  std::uint32_t pid;
  std::uint32_t size;
  std::uint8_t saddr[4];
  std::uint8_t daddr[4];
  std::uint16_t sport;  // network order
  std::uint16_t dport;
  std::uint8_t proto;
  std::uint8_t recv;
  std::uint8_t pad[2];
};
static_assert(sizeof(Event) == 32);

std::uint16_t FromNet(std::uint16_t v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// libbpf's last message of the loading thread, kept for the error.
thread_local std::string libbpfSays;
int KeepMessage(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char buf[512];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  std::string m(buf, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1) : 0);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  if (!m.empty()) libbpfSays = m;
  return 0;
}

Error LoadError(std::string_view what, int err) {
  err = err < 0 ? -err : err;
  Errc code = err == EPERM || err == EACCES ? Errc::Permission : Errc::Unsupported;
  std::string text = Cat(what, ": ", std::strerror(err));
  if (!libbpfSays.empty()) text = Cat(text, " (", libbpfSays, ")");
  return Error(code, text);
}

std::string ReadProc(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (out.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::uint32_t ParentOf(std::uint32_t pid) {
  std::string stat = ReadProc(Cat("/proc/", pid, "/stat").c_str());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string_view> f = Split(std::string_view(stat).substr(close + 1), ' ');
  // " S ppid ...": the state, then the parent.
  return f.size() > 3 ? static_cast<std::uint32_t>(ParseUint(f[2], UINT32_MAX).value_or(0)) : 0;
}

// The root of the cgroup v2 tree, opened. A process with mounts of its own
// (as "ip netns exec" makes them, with a fresh /sys) may not see the tree; a
// process it came from, or the first one, still does, through its root.
Result<int> OpenCgroupRoot() {
  std::string tried;
  auto tryAt = [&](const std::string& proc, const std::string& prefix) -> int {
    std::string root = CgroupRoot(ReadProc(Cat(proc, "/mountinfo").c_str()));
    if (root.empty()) return -1;
    std::string path = Cat(prefix, root);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) tried += Cat(tried.empty() ? "" : "; ", path, ": ", std::strerror(errno));
    return fd;
  };
  if (int fd = tryAt("/proc/self", ""); fd >= 0) return fd;
  std::uint32_t pid = static_cast<std::uint32_t>(::getppid());
  for (int up = 0; up < 8 && pid > 1; ++up, pid = ParentOf(pid))
    if (int fd = tryAt(Cat("/proc/", pid), Cat("/proc/", pid, "/root")); fd >= 0) return fd;
  if (int fd = tryAt("/proc/1", "/proc/1/root"); fd >= 0) return fd;
  if (tried.empty()) return Fail(Errc::Unsupported, "no cgroup v2 tree is mounted");
  return Fail(Errc::Unsupported, Cat("the cgroup v2 tree cannot be opened (", tried, ")"));
}

class BpfRun final : public TraceRun {
 public:
  BpfRun(int lock_fd, int slot, int cgroup) : lock_fd_(lock_fd), slot_(slot), cgroup_(cgroup) {}
  ~BpfRun() override {
    for (bpf_link* l : links_) bpf_link__destroy(l);
    if (rb_) ring_buffer__free(rb_);
    if (skel_) velmo_trace__destroy(skel_);
    if (cgroup_ >= 0) ::close(cgroup_);
    ::close(lock_fd_);
  }

  Result<void> Load() {
    libbpf_set_print(KeepMessage);
    libbpfSays.clear();
    skel_ = velmo_trace__open();
    if (!skel_) return Fail(LoadError("open the trace programs", errno));
    if (int e = velmo_trace__load(skel_); e != 0) return Fail(LoadError("load the trace programs", e));
    auto& p = skel_->progs;
    for (bpf_program* prog : {p.sock_create, p.connect4, p.sendmsg4, p.recvmsg4, p.ingress, p.egress}) {
      bpf_link* l = bpf_program__attach_cgroup(prog, cgroup_);
      if (!l) return Fail(LoadError(Cat("attach ", bpf_program__name(prog)), errno));
      links_.push_back(l);
    }
    for (bpf_program* prog : {p.send_length, p.recv_length}) {
      bpf_link* l = bpf_program__attach(prog);
      if (!l) return Fail(LoadError(Cat("attach ", bpf_program__name(prog)), errno));
      links_.push_back(l);
    }
    rb_ = ring_buffer__new(bpf_map__fd(skel_->maps.events), OnEvent, this, nullptr);
    if (!rb_) return Fail(LoadError("open the ring buffer", errno));
    return Ok();
  }

  Result<void> Process(const std::function<void(const eventRecord&)>& deliver) override {
    deliver_ = &deliver;
    Result<void> out = Ok();
    while (!stopped_) {
      int n = ring_buffer__poll(rb_, 100);
      if (n >= 0 || n == -EINTR) n = ring_buffer__consume(rb_);  // what came without a wake-up
      if (n < 0 && n != -EINTR) {
        out = Fail(Errc::IO, Cat("read the trace: ", std::strerror(-n)));
        break;
      }
      Resolve(std::chrono::steady_clock::now() - kHold);
    }
    Resolve(std::chrono::steady_clock::time_point::max());
    deliver_ = nullptr;
    return out;
  }

  void Stop() override { stopped_ = true; }

  void Narrow(const std::vector<std::uint32_t>& pids) override {
    std::lock_guard l(narrowMu_);
    std::unordered_set<std::uint32_t> want(pids.begin(), pids.end());
    int map = bpf_map__fd(skel_->maps.watched);
    for (auto it = inKernel_.begin(); it != inKernel_.end();) {
      if (want.count(*it)) {
        ++it;
        continue;
      }
      std::uint32_t pid = *it;
      (void)bpf_map_delete_elem(map, &pid);
      it = inKernel_.erase(it);
    }
    bool all = true;
    for (std::uint32_t pid : want) {
      if (inKernel_.count(pid)) continue;
      std::uint8_t one = 1;
      if (bpf_map_update_elem(map, &pid, &one, BPF_ANY) != 0) {
        all = false;  // the map is full: everything goes
        break;
      }
      inKernel_.insert(pid);
    }
    narrowed_ = all;
    __atomic_store_n(&skel_->bss->narrowed, all ? 1u : 0u, __ATOMIC_RELEASE);
  }

 private:
  static int OnEvent(void* self, void* data, std::size_t size) {
    if (size < sizeof(Event)) return 0;
    Event e;
    std::memcpy(&e, data, sizeof e);
    static_cast<BpfRun*>(self)->Deliver(e);
    return 0;
  }

  void Deliver(Event& e) {
    // A socket's process, once known, names its later packets; a packet of
    // a socket not known yet waits a moment for its process to touch it
    // (an accepted connection's first data comes before the receive).
    if (e.cookie != 0) {
      if (e.pid != 0) {
        if (pids_.size() > 65536) pids_.clear();
        pids_[e.cookie] = e.pid;
      } else if (auto it = pids_.find(e.cookie); it != pids_.end()) {
        e.pid = it->second;
        if (!Wanted(e.pid)) return;
      } else if (pending_.size() < kMaxPending) {
        pending_.push_back({std::chrono::steady_clock::now(), e});
        return;
      }
    }
    Emit(e);
  }

  // Hands on the waiting packets that came before the time, with the
  // process the kernel has recorded for their sockets meanwhile.
  void Resolve(std::chrono::steady_clock::time_point before) {
    while (!pending_.empty() && pending_.front().first < before) {
      Event e = pending_.front().second;
      pending_.pop_front();
      if (auto it = pids_.find(e.cookie); it != pids_.end()) {
        e.pid = it->second;
      } else {
        std::uint32_t owner = 0;
        if (bpf_map__lookup_elem(skel_->maps.owners, &e.cookie, sizeof e.cookie, &owner, sizeof owner, 0) == 0 &&
            owner != 0)
          e.pid = pids_[e.cookie] = owner;
      }
      if (Wanted(e.pid)) Emit(e);
    }
  }

  // The kernel leaves out the packets of processes not narrowed to; these
  // are the ones whose process was learned here after they came.
  bool Wanted(std::uint32_t pid) {
    std::lock_guard l(narrowMu_);
    return !narrowed_ || pid == 0 || inKernel_.count(pid);
  }

  void Emit(const Event& e) {
    auto payload = encodePayload(e.pid, e.size, IPAddr::V4Bytes(e.daddr), IPAddr::V4Bytes(e.saddr), FromNet(e.dport),
                                 FromNet(e.sport));
    eventRecord r;
    r.ProcessID = e.pid;
    r.ProviderID = kKernelNetwork;
    r.ID = e.proto == 6 ? (e.recv ? 11 : 10) : (e.recv ? 43 : 42);
    r.UserData = payload.data();
    r.UserDataLength = payload.size();
    r.UserContext = static_cast<std::uintptr_t>(slot_);
    (*deliver_)(r);
  }

  int lock_fd_;
  int slot_;
  int cgroup_;
  velmo_trace* skel_ = nullptr;
  ring_buffer* rb_ = nullptr;
  std::vector<bpf_link*> links_;
  std::atomic<bool> stopped_{false};
  const std::function<void(const eventRecord&)>* deliver_ = nullptr;
  std::unordered_map<std::uint64_t, std::uint32_t> pids_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, Event>> pending_;
  std::mutex narrowMu_;
  std::unordered_set<std::uint32_t> inKernel_;  // the watched map's processes
  bool narrowed_ = false;
  static constexpr auto kHold = std::chrono::milliseconds(200);
  static constexpr std::size_t kMaxPending = 65536;
};

class BpfSource final : public TraceSource {
 public:
  explicit BpfSource(BpfOptions o) : o_(std::move(o)) {
    if (o_.lock_dir.empty()) o_.lock_dir = DefaultLockDir();
  }

  Result<std::unique_ptr<TraceRun>> Start(std::string_view name, int slot) override {
    auto cgroup = OpenCgroupRoot();
    if (!cgroup) return Fail(cgroup.error());
    auto fd = TakeName(o_.lock_dir, name);
    if (!fd) {
      ::close(*cgroup);
      return Fail(fd.error());
    }
    auto run = std::make_unique<BpfRun>(*fd, slot, *cgroup);
    if (auto r = run->Load(); !r) return Fail(r.error());
    return std::unique_ptr<TraceRun>(std::move(run));
  }

  // A name whose lock nobody holds is free already: the process that held it
  // ended, and with it its programs.
  Result<void> StopLeftover(std::string_view name) override {
    auto fd = TakeName(o_.lock_dir, name);
    if (!fd) return Fail(fd.error());
    ::close(*fd);
    return Ok();
  }

 private:
  BpfOptions o_;
};

}  // namespace

std::string CgroupRoot(std::string_view mountinfo) {
  // id parent major:minor root mount-point options... - type source options
  for (std::string_view line : Split(mountinfo, '\n')) {
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> f = Split(line.substr(0, dash), ' ');
    std::vector<std::string_view> t = Split(line.substr(dash + 3), ' ');
    if (f.size() < 5 || t.empty() || t[0] != "cgroup2" || f[3] != "/") continue;
    // Blanks and backslashes in the path come as octal escapes.
    std::string path;
    std::string_view m = f[4];
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i] == '\\' && i + 3 < m.size() + 0 && m[i + 1] >= '0' && m[i + 1] <= '3') {
        path.push_back(static_cast<char>((m[i + 1] - '0') * 64 + (m[i + 2] - '0') * 8 + (m[i + 3] - '0')));
        i += 3;
      } else {
        path.push_back(m[i]);
      }
    }
    return path;
  }
  return {};
}

std::shared_ptr<TraceSource> NewBpfSource(BpfOptions o) { return std::make_shared<BpfSource>(std::move(o)); }

}  // namespace velmo::learn
