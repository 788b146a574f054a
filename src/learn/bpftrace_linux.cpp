// The programs (bpf/trace.bpf.c) are built into this file by the build and
// loaded with libbpf when a source's first session starts; the source keeps
// the loaded copy for its next session (Loaded), which clears what the last
// one left rather than loading again. A session attaches them to the cgroup
// v2 root through links that only its file descriptors hold and drops the
// links at its end: nothing is pinned, so the end of the process in any way
// detaches and unloads everything. Narrowed to processes that all live in
// cgroups below the root, it moves the packet programs onto those cgroups
// and onto the ones where the sockets they hold were made (Scope), and back
// to the root when that no longer holds.
//
// The kernel counts the packets and bytes of each flow (a socket's packets
// to or from one endpoint, in one direction); every flush interval the
// processing thread drains the counts and hands each flow on as one event
// that stands for its packets. Once the session is narrowed to some
// processes, only theirs are counted, and those of sockets whose process is
// not known yet; the slot's callback picks what it wants. A flow's process
// is the one recorded for its socket (see bpf/trace.bpf.c); a flow whose
// socket had none recorded when it began gets the one recorded since.
#include "learn/bpftrace_linux.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <array>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/procfile_linux.h"
#include "base/strings.h"
#include "learn/tracelock_linux.h"
#include "trace.skel.h"

namespace velmo::learn {

namespace {

// The records the programs write (trace.bpf.c).
struct Flow {
  std::uint64_t cookie;
  std::uint8_t saddr[4];
  std::uint8_t daddr[4];
  std::uint16_t sport;  // network order
  std::uint16_t dport;
  std::uint8_t proto;
  std::uint8_t recv;
  std::uint8_t pad[2];
  std::uint32_t pid;  // the process charged, 0 while not known
  std::uint32_t pad2;
};
static_assert(sizeof(Flow) == 32);

struct Tally {
  std::uint64_t packets;
  std::uint64_t bytes;
  std::uint32_t pid;
  std::uint32_t pad;
};
static_assert(sizeof(Tally) == 24);

struct Event {
  Flow f;
  std::uint32_t pid;
  std::uint32_t packets;
  std::uint64_t bytes;
};
static_assert(sizeof(Event) == 48);

// A processor's recent flows (struct place and its parts).
struct TraceCounts {
  std::uint64_t sk[2];
  std::uint64_t bytes[2];
  std::uint32_t sig[2];
  std::uint32_t packets[2];
  std::uint8_t seen[2];
  std::uint8_t skip[2];
  std::uint8_t retry[2];
  std::uint8_t epoch;
  std::uint8_t now;
  std::uint8_t busy;
  std::uint8_t pad[3];
  std::uint32_t pid;
};
static_assert(sizeof(TraceCounts) == 64);

struct Name {
  Flow f;
};

struct alignas(64) Place {
  TraceCounts c;
  Name n[2];
};
static_assert(sizeof(Place) == 128);

constexpr std::size_t kPlaces = 2 * 64;  // in each processor's table: out, in

// The programs write the same cache lines meanwhile: each field is read and
// written alone.
template <class T>
T Read(const T& v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <class T>
void Write(T& v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

struct Spill {
  std::uint64_t spilled, lost, lost_bytes;
};

struct Change {
  std::uint32_t pid, parent, exec, pad;
};
static_assert(sizeof(Change) == 16);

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

std::uint32_t ParentOf(std::uint32_t pid) {
  std::string stat = ReadProcFile(Cat("/proc/", pid, "/stat").c_str(), 1u << 20);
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
    std::string root = CgroupRoot(ReadProcFile(Cat(proc, "/mountinfo").c_str(), 1u << 20));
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

class BpfRun;

// What a trace loads once and keeps for the next (loading is most of a
// start's cost: the kernel's type data read and matched, the maps made, the
// programs checked): the programs and their maps, the mapping of the
// processors' tables, the ring buffers and the wake-up. Between traces
// nothing of it is attached, so it costs no packet anything; each start
// clears what the last trace left (Reset).
struct Loaded {
  velmo_trace* skel = nullptr;
  std::size_t cpus = 1;
  int cgroup = -1;
  Place* places = nullptr;  // the processors' tables, mapped
  std::size_t recentSize = 0;
  std::uint32_t openRoom = 0;  // in the map of the sockets open before a trace
  ring_buffer* rb = nullptr;
  int wake = -1, epoll = -1;
  BpfRun* run = nullptr;  // the trace the ring buffers' records go to; none between traces
  bpf_program* recv = nullptr;  // the form of the TCP receives' hook that loaded
  std::vector<std::uint8_t> scratch;  // room for a batch of any map's keys and values

  explicit Loaded(int cgroup_fd) : cgroup(cgroup_fd) {}
  ~Loaded() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
    if (rb) ring_buffer__free(rb);
    if (places) ::munmap(places, recentSize);
    if (skel) velmo_trace__destroy(skel);
    if (cgroup >= 0) ::close(cgroup);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  // flows: the flow maps' room (the programs' own when 0); open: the
  // sockets open before a trace that its walk may name.
  Result<void> Load(std::uint32_t flows, std::uint32_t open);
  Result<void> Reset();
  // Every place of every processor's table.
  std::span<Place> Places() { return {places, cpus * kPlaces}; }
};

// The loaded objects no trace uses now, shared by a source and its runs (a
// run may end after its source).
struct Kept {
  std::mutex mu;
  std::vector<std::unique_ptr<Loaded>> idle;
  static constexpr std::size_t kMax = 2;  // one per slot
};

class BpfRun final : public TraceRun {
 public:
  BpfRun(int lock_fd, int slot, std::unique_ptr<Loaded> o, std::shared_ptr<Kept> kept)
      : lock_fd_(lock_fd), slot_(slot), o_(std::move(o)), kept_(std::move(kept)) {
    o_->run = this;
  }
  ~BpfRun() override {
    for (bpf_link* l : links_) bpf_link__destroy(l);
    links_.clear();
    DropRoot();
    for (auto& [path, links] : scopes_) Detach(links);
    scopes_.clear();
    o_->run = nullptr;
    // Kept for the next trace, quiet: nothing is attached. One whose start
    // failed half-way is as good, since each start resets what it uses.
    if (kept_) {
      std::lock_guard l(kept_->mu);
      if (kept_->idle.size() < Kept::kMax) kept_->idle.push_back(std::move(o_));
    }
    o_.reset();
    ::close(lock_fd_);
  }

  // Attaches the programs: the sockets made from now on are named as they
  // are made; those open already, by the walk (over the open files of the
  // processes narrowed to, with only; else of every process); the packets
  // are counted only after it, so each comes with its socket's process.
  Result<void> Attach(const std::vector<std::uint32_t>* only) {
    auto& p = o_->skel->progs;
    auto attach = [&](std::initializer_list<bpf_program*> progs) -> Result<void> {
      for (bpf_program* prog : progs) {
        bpf_link* l = bpf_program__attach_cgroup(prog, o_->cgroup);
        if (!l) return Fail(LoadError(Cat("attach ", bpf_program__name(prog)), errno));
        links_.push_back(l);
      }
      return Ok();
    };
    if (auto r = attach({p.sock_create, p.connect4}); !r) return r;
    // The calls by which a process moves a TCP socket's data: a socket used
    // by another process than its maker is charged to the one that uses it.
    for (bpf_program* prog : {p.tcp_send, o_->recv, p.forked, p.execd}) {
      bpf_link* l = bpf_program__attach(prog);
      if (!l) return Fail(LoadError(Cat("attach ", bpf_program__name(prog)), errno));
      links_.push_back(l);
    }
    if (!only) {
      if (auto r = NameOpenSockets(nullptr); !r) return r;
      return AttachRoot();
    }
    std::lock_guard l(narrowMu_);
    std::vector<std::uint32_t> added = Mark(*only);
    if (auto r = NameOpenSockets(narrowed_ ? &added : nullptr); !r) return r;
    if (auto r = AttachRoot(); !r) return r;
    Scope(inKernel_, narrowed_);
    return Ok();
  }

  // The programs that run for every packet or datagram call: on the tree's
  // root for the whole machine, or on the watched processes' cgroups
  // (Scope). The calls with an address (unconnected UDP) name their
  // socket's process wherever the packets are counted.
  std::array<bpf_program*, 4> PacketPrograms(bool scoped) const {
    auto& p = o_->skel->progs;
    if (scoped) return {p.ingress_scoped, p.egress_scoped, p.sendmsg4, p.recvmsg4};
    return {p.ingress, p.egress, p.sendmsg4, p.recvmsg4};
  }

  // The packet programs on the tree's root: every packet of the machine.
  Result<void> AttachRoot() {
    for (bpf_program* prog : PacketPrograms(false)) {
      bpf_link* l = bpf_program__attach_cgroup(prog, o_->cgroup);
      if (!l) return Fail(LoadError(Cat("attach ", bpf_program__name(prog)), errno));
      root_.push_back(l);
    }
    return Ok();
  }
  void DropRoot() { Detach(root_); }

  // The packet programs on one cgroup (a path below the tree's root); none
  // when one of them cannot be attached (the cgroup is gone, or its hook
  // takes no other program).
  std::optional<std::vector<bpf_link*>> AttachScoped(const std::string& path) {
    int fd = ::openat(o_->cgroup, path.c_str() + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<bpf_link*> links;
    for (bpf_program* prog : PacketPrograms(true)) {
      bpf_link* l = bpf_program__attach_cgroup(prog, fd);
      if (!l) break;
      links.push_back(l);
    }
    ::close(fd);
    if (links.size() != PacketPrograms(true).size()) {
      for (bpf_link* l : links) bpf_link__destroy(l);
      return std::nullopt;
    }
    return links;
  }
  static void Detach(std::vector<bpf_link*>& links) {
    for (bpf_link* l : links) bpf_link__destroy(l);
    links.clear();
  }

  // Runs the packet programs on the watched processes' own cgroups and on
  // those where the sockets they hold were made, when each of them is one
  // below the root (processes that ended left out), nowhere when none of
  // them runs, else on the root (see scoped in bpf/trace.bpf.c). Called
  // again each tick, since a watched process may move to another cgroup,
  // or be handed a socket, or close its last of a cgroup. Whichever side
  // takes over is attached before the flip, the other dropped after it; a
  // cgroup that takes no program, or any other failure, leaves the root's
  // programs counting.
  void Scope(const std::unordered_set<std::uint32_t>& pids, bool narrowed) {
    std::vector<std::string> paths;
    bool can = narrowed;
    for (std::uint32_t pid : pids) {
      if (!can) break;
      std::string text = ReadProcFile(Cat("/proc/", pid, "/cgroup").c_str(), 64u << 10);
      if (text.empty()) continue;  // it ended
      std::string path = CgroupOf(text);
      can = !path.empty() && path != "/";
      paths.push_back(std::move(path));
    }
    if (can && !paths.empty()) {
      std::optional<std::vector<std::string>> held = HeldCgroups(pids);
      can = held.has_value();
      if (held) paths.insert(paths.end(), held->begin(), held->end());
    }
    if (can) paths = Outermost(std::move(paths));
    if (!can || paths.size() > kMaxScopes) return Unscope();
    if (paths.empty()) {
      // None of the watched processes runs: no packet is wanted until one
      // is found.
      __atomic_store_n(&o_->skel->bss->scoped, 1u, __ATOMIC_RELEASE);
      DropRoot();
      for (auto& [path, links] : scopes_) Detach(links);
      scopes_.clear();
      return;
    }
    auto wanted = [&](const std::string& path) { return std::binary_search(paths.begin(), paths.end(), path); };
    // A cgroup that a wanted one now holds goes first: it would count its
    // packets twice meanwhile. Should the new one then fail, the root
    // takes over.
    for (auto it = scopes_.begin(); it != scopes_.end();) {
      bool held = !wanted(it->first) && std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return it->first.starts_with(p) && it->first.size() > p.size() && it->first[p.size()] == '/';
      });
      if (!held) {
        ++it;
        continue;
      }
      Detach(it->second);
      it = scopes_.erase(it);
    }
    for (const std::string& path : paths) {
      if (scopes_.count(path)) continue;
      auto links = AttachScoped(path);
      if (!links) return Unscope();
      scopes_.emplace(path, std::move(*links));
    }
    if (!root_.empty()) {
      __atomic_store_n(&o_->skel->bss->scoped, 1u, __ATOMIC_RELEASE);
      DropRoot();
    }
    // The cgroups no longer wanted, once the wanted ones count.
    for (auto it = scopes_.begin(); it != scopes_.end();) {
      if (wanted(it->first)) {
        ++it;
        continue;
      }
      Detach(it->second);
      it = scopes_.erase(it);
    }
  }
  // The cgroups (paths below the root) in which the sockets these
  // processes hold were made; none when that cannot be told, or one of
  // them is the root or is not in the tree any more (the root then counts).
  std::optional<std::vector<std::string>> HeldCgroups(const std::unordered_set<std::uint32_t>& pids) {
    int map = bpf_map__fd(o_->skel->maps.held);
    std::uint64_t lost = __atomic_load_n(&o_->skel->bss->held_lost, __ATOMIC_RELAXED);
    auto ids = [&] {
      std::vector<std::uint64_t> out;
      std::uint64_t key = 0;
      for (bool first = true;; first = false) {
        std::uint64_t next;
        if (bpf_map_get_next_key(map, first ? nullptr : &key, &next) != 0) break;
        out.push_back(next);
        key = next;
      }
      return out;
    };
    for (std::uint64_t id : ids()) (void)bpf_map_delete_elem(map, &id);
    // Each watched process's files (they are in the watched map), or,
    // where the kernel walks no single process's, every process's.
    for (std::uint32_t pid : pids) {
      bpf_iter_link_info one{};
      one.task.pid = pid;
      auto r = Walk(&one, o_->skel->progs.held_walk);
      if (!r && r.error().Code() == Errc::Unsupported) {
        if (!Walk(nullptr, o_->skel->progs.held_walk)) return std::nullopt;
        break;
      }
      // A process that ended meanwhile holds nothing.
      if (!r && ::kill(static_cast<pid_t>(pid), 0) == 0) return std::nullopt;
    }
    if (__atomic_load_n(&o_->skel->bss->held_lost, __ATOMIC_RELAXED) != lost) return std::nullopt;
    std::vector<std::string> out;
    bool walked = false;
    for (std::uint64_t id : ids()) {
      // The root's own, or one that was not in the tree when it was last
      // read (removed since: an id is never given again).
      if (id == RootId() || missing_.count(id)) return std::nullopt;
      auto it = cgroupPaths_.find(id);
      struct stat st{};
      bool known = it != cgroupPaths_.end() &&
                   ::fstatat(o_->cgroup, it->second.c_str() + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == id;
      if (!known && !walked) {
        walked = true;
        FindCgroups();
        it = cgroupPaths_.find(id);
        known = it != cgroupPaths_.end();
      }
      if (!known) {
        if (missing_.size() < kMaxCgroups) missing_.insert(id);
        return std::nullopt;
      }
      out.push_back(it->second);
    }
    return out;
  }
  std::uint64_t RootId() {
    if (rootId_ == 0) {
      struct stat st{};
      if (::fstat(o_->cgroup, &st) == 0) rootId_ = st.st_ino;
    }
    return rootId_;
  }

  // The paths of the tree's cgroups by id (the inode of the cgroup's
  // folder), read afresh: all but the root's.
  void FindCgroups() {
    cgroupPaths_.clear();
    std::size_t budget = kMaxCgroups;
    std::vector<std::string> todo{""};
    while (!todo.empty()) {
      std::string at = std::move(todo.back());
      todo.pop_back();
      int fd = ::openat(o_->cgroup, at.empty() ? "." : at.c_str() + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;  // removed meanwhile
      DIR* dir = ::fdopendir(fd);
      if (!dir) {
        ::close(fd);
        continue;
      }
      while (dirent* e = ::readdir(dir)) {
        if (e->d_type != DT_DIR || e->d_name[0] == '.' || budget == 0) continue;
        --budget;
        struct stat st{};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string path = Cat(at, "/", e->d_name);
        cgroupPaths_[st.st_ino] = path;
        todo.push_back(std::move(path));
      }
      ::closedir(dir);
    }
  }

  // Back on the root: attached before the cgroups are dropped. Where the
  // root takes no program, the cgroups keep counting what they can.
  void Unscope() {
    if (root_.empty() && !AttachRoot()) {
      DropRoot();  // half of it
      return;
    }
    __atomic_store_n(&o_->skel->bss->scoped, 0u, __ATOMIC_RELEASE);
    for (auto& [path, links] : scopes_) Detach(links);
    scopes_.clear();
  }

  // Names the open sockets of these processes (of every process, without
  // pids). Where the kernel walks no single process's files, every
  // process's, once a trace.
  Result<void> NameOpenSockets(const std::vector<std::uint32_t>* pids) {
    if (walkedAll_) return Ok();  // what is found since, its hooks name
    if (pids) {
      bool each = true;
      for (std::size_t i = 0; each && i < pids->size(); ++i) {
        bpf_iter_link_info one{};
        one.task.pid = (*pids)[i];
        auto r = Walk(&one);
        if (!r && r.error().Code() != Errc::Unsupported) return r;
        each = bool(r);
      }
      if (each) return Ok();
    }
    walkedAll_ = true;
    return Walk(nullptr);
  }

  // Runs a walk over the open files (of one process, with one) to its end:
  // owners_walk by default.
  Result<void> Walk(bpf_iter_link_info* one, bpf_program* prog = nullptr) {
    LIBBPF_OPTS(bpf_iter_attach_opts, opts);
    if (one) {
      opts.link_info = one;
      opts.link_info_len = sizeof *one;
    }
    if (!prog) prog = o_->skel->progs.owners_walk;
    bpf_link* link = bpf_program__attach_iter(prog, &opts);
    if (!link && one && errno == EINVAL) return Fail(Errc::Unsupported, "walk one process's open files");
    if (!link) return Fail(LoadError(Cat("attach ", bpf_program__name(prog)), errno));
    int fd = bpf_iter_create(bpf_link__fd(link));
    int err = fd < 0 ? errno : 0;
    char buf[256];
    while (fd >= 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
    }
    if (fd >= 0) ::close(fd);
    bpf_link__destroy(link);
    if (err != 0) return Fail(LoadError("walk the open sockets", err));
    return Ok();
  }

  Result<void> Process(const std::function<void(const eventRecord&)>& deliver) override {
    deliver_ = &deliver;
    Result<void> out = Ok();
    auto next = std::chrono::steady_clock::now() + kFlush;
    while (!stopped_) {
      // Rounded up: a wait cut to 0 would spin through the last millisecond.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      epoll_event ev[2];
      int n = ::epoll_wait(o_->epoll, ev, 2, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, kFlush.count())));
      if (n < 0 && errno != EINTR) {
        out = Fail(Errc::IO, Cat("read the trace: ", std::strerror(errno)));
        break;
      }
      for (int i = 0; i < n; ++i)
        if (ev[i].data.fd != o_->wake) (void)ring_buffer__consume(o_->rb);
      if (std::chrono::steady_clock::now() < next) continue;
      next = std::chrono::steady_clock::now() + kFlush;
      (void)ring_buffer__consume(o_->rb);
      // The map written until the last flush has had a whole interval for
      // the programs that were counting into it to end.
      if (auto r = Drain(1 - cur_); !r) {
        out = Fail(r.error());
        break;
      }
      Swap();
    }
    if (out) {
      // The end: the map written until the last flush, then the one written
      // since, once the programs have moved on from it (what they count in
      // the first from now on came after the stop).
      out = Drain(1 - cur_);
      Swap();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (out) out = Drain(1 - cur_);
      (void)ring_buffer__consume(o_->rb);
    }
    ReportLost();
    deliver_ = nullptr;
    return out;
  }

  bool ProcessChanges(std::vector<ProcessChange>& out) override {
    // Read on the processing thread as they come.
    std::uint64_t lost = __atomic_load_n(&o_->skel->bss->changes_lost, __ATOMIC_RELAXED);
    std::lock_guard l(changesMu_);
    bool whole = lost == lostSeen_ && !changesOverflow_;
    lostSeen_ = lost;
    changesOverflow_ = false;
    out = std::move(changes_);
    changes_.clear();
    return whole;
  }

  void Stop() override {
    stopped_ = true;
    std::uint64_t one = 1;
    if (o_->wake >= 0) (void)!::write(o_->wake, &one, sizeof one);
  }

  void Narrow(const std::vector<std::uint32_t>& pids) override {
    std::lock_guard l(narrowMu_);
    std::vector<std::uint32_t> added = Mark(pids);
    // A process found since the start may have had sockets open already;
    // should the walk fail, its hooks name them as they are used.
    (void)NameOpenSockets(narrowed_ ? &added : nullptr);
    Scope(inKernel_, narrowed_);
  }

  void Rescope() override {
    std::lock_guard l(narrowMu_);
    if (narrowed_) Scope(inKernel_, true);
  }

  // The watched map holds these processes from now on (everything goes
  // when it has no room for them); the ones it did not hold before.
  std::vector<std::uint32_t> Mark(const std::vector<std::uint32_t>& pids) {
    std::unordered_set<std::uint32_t> want(pids.begin(), pids.end());
    std::vector<std::uint32_t> added;
    int map = bpf_map__fd(o_->skel->maps.watched);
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
      added.push_back(pid);
    }
    narrowed_ = all;
    __atomic_store_n(&o_->skel->bss->narrowed, all ? 1u : 0u, __ATOMIC_RELEASE);
    // The flows decide again whether their process is watched.
    for (Place& p : o_->Places()) Write(p.c.now, static_cast<std::uint8_t>(Read(p.c.now) + 1));
    return added;
  }

  // The ring buffers' records, to the loaded object's run.
  static int OnChange(void* self, void* data, std::size_t size) {
    auto* run = static_cast<Loaded*>(self)->run;
    if (size < sizeof(Change) || !run) return 0;
    Change c;
    std::memcpy(&c, data, sizeof c);
    std::lock_guard l(run->changesMu_);
    if (run->changes_.size() >= kMaxChanges) {
      run->changesOverflow_ = true;  // nobody asks: the whole table then
      run->changes_.clear();
    }
    run->changes_.push_back({c.pid, c.parent, c.exec != 0});
    return 0;
  }

  static int OnEvent(void* self, void* data, std::size_t size) {
    auto* run = static_cast<Loaded*>(self)->run;
    if (size < sizeof(Event) || !run) return 0;
    Event e;
    std::memcpy(&e, data, sizeof e);
    run->Merge(e.f, e.pid, e.packets, e.bytes);
    return 0;
  }

 private:
  // The programs count into the other map from now on.
  void Swap() {
    cur_ = 1 - cur_;
    for (Place& p : o_->Places()) Write(p.c.epoch, static_cast<std::uint8_t>(cur_));
  }

  // Takes every flow out of one map, and the processors' recent flows
  // counted for it, and hands them on.
  Result<void> Drain(int which) {
    int fd = bpf_map__fd(which ? o_->skel->maps.flows1 : o_->skel->maps.flows0);
    Flow batch{};
    bool first = true;
    LIBBPF_OPTS(bpf_map_batch_opts, opts);
    while (true) {
      std::uint32_t n = kBatch;
      int e = bpf_map_lookup_and_delete_batch(fd, first ? nullptr : &batch, &batch, keys_.data(), values_.data(), &n,
                                              &opts);
      int err = e < 0 ? -e : 0;
      if (e < 0 && err != ENOENT) return Fail(Errc::IO, Cat("read the trace's counts: ", std::strerror(err)));
      first = false;
      for (std::uint32_t i = 0; i < n; ++i) {
        const Tally* t = &values_[i * o_->cpus];
        std::uint64_t packets = 0, bytes = 0;
        std::uint32_t pid = 0;
        for (std::size_t c = 0; c < o_->cpus; ++c) {
          packets += t[c].packets;
          bytes += t[c].bytes;
          if (!pid) pid = t[c].pid;
        }
        Merge(keys_[i], pid, packets, bytes);
      }
      if (err == ENOENT) break;
    }
    // The processors' counts of that interval, read through the mapping and
    // cleared there; a skipped flow is one of a process not watched.
    const std::size_t e = static_cast<std::size_t>(which);
    for (Place& p : o_->Places()) {
      std::uint32_t packets = Read(p.c.packets[e]);
      if (packets == 0) continue;
      if (!Read(p.c.skip[e])) {
        Name n;
        std::memcpy(&n, &p.n[e], sizeof n);
        Merge(n.f, n.f.pid, packets, Read(p.c.bytes[e]));
      }
      Write(p.c.packets[e], 0u);
      Write(p.c.bytes[e], std::uint64_t{0});
    }
    return Ok();
  }

  // Hands on a flow's packets.
  void Merge(const Flow& f, std::uint32_t pid, std::uint64_t packets, std::uint64_t bytes) {
    if (packets == 0) return;
    // A socket's process, once known, names its later flows; a flow of a
    // socket that was not known when it began gets the process the kernel
    // has recorded for the socket since.
    if (f.cookie != 0) {
      if (pid != 0) {
        if (pids_.size() > 65536) pids_.clear();
        pids_[f.cookie] = pid;
      } else if (auto it = pids_.find(f.cookie); it != pids_.end()) {
        pid = it->second;
      } else {
        std::uint32_t owner = 0;
        if (bpf_map__lookup_elem(o_->skel->maps.owners, &f.cookie, sizeof f.cookie, &owner, sizeof owner, 0) == 0 &&
            owner != 0)
          pid = pids_[f.cookie] = owner;
      }
      if (!Wanted(pid)) return;
    }
    // An event's counts are 32-bit: a flow beyond them comes as several.
    constexpr std::uint64_t kMax = UINT32_MAX;
    std::uint64_t k = std::max((packets + kMax - 1) / kMax, (bytes + kMax - 1) / kMax);
    for (std::uint64_t i = 0; i < k; ++i) {
      std::uint64_t n = packets / k + (i < packets % k), b = bytes / k + (i < bytes % k);
      if (n > 0) Emit(f, pid, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(b));
    }
  }

  // The kernel leaves out the packets of processes not narrowed to; these
  // are the ones whose process was learned here after they came.
  bool Wanted(std::uint32_t pid) {
    std::lock_guard l(narrowMu_);
    return !narrowed_ || pid == 0 || inKernel_.count(pid);
  }

  void Emit(const Flow& f, std::uint32_t pid, std::uint32_t packets, std::uint32_t bytes) {
    auto payload = encodePayload(pid, bytes, IPAddr::V4Bytes(f.daddr), IPAddr::V4Bytes(f.saddr), FromNet(f.dport),
                                 FromNet(f.sport));
    eventRecord r;
    r.ProcessID = pid;
    r.ProviderID = kKernelNetwork;
    r.ID = f.proto == 6 ? (f.recv ? 11 : 10) : (f.recv ? 43 : 42);
    r.UserData = payload.data();
    r.UserDataLength = payload.size();
    r.UserContext = static_cast<std::uintptr_t>(slot_);
    r.Count = packets;
    r.Sided = true;
    (*deliver_)(r);
  }

  // Packets the kernel could neither count nor pass on are not silently gone.
  void ReportLost() {
    std::vector<Spill> per(o_->cpus);
    std::uint32_t zero = 0;
    if (bpf_map__lookup_elem(o_->skel->maps.spills, &zero, sizeof zero, per.data(), per.size() * sizeof(Spill), 0) != 0)
      return;
    Spill sum{};
    for (const Spill& s : per) {
      sum.spilled += s.spilled;
      sum.lost += s.lost;
      sum.lost_bytes += s.lost_bytes;
    }
    if (std::uint64_t unnamed = __atomic_load_n(&o_->skel->bss->opened_lost, __ATOMIC_RELAXED); unnamed > 0)
      DefaultLogger().Warn("the network trace had no room to name sockets open before it",
                           {{"session", traceSessionNames[slot_]}, {"sockets", unnamed}});
    if (sum.lost > 0)
      DefaultLogger().Warn("the network trace lost packets it had no room for",
                           {{"session", traceSessionNames[slot_]}, {"packets", sum.lost}, {"bytes", sum.lost_bytes},
                            {"passed_alone", sum.spilled}});
  }

  static constexpr std::uint32_t kBatch = 1024;
  int lock_fd_;
  int slot_;
  std::unique_ptr<Loaded> o_;
  std::shared_ptr<Kept> kept_;
  std::vector<bpf_link*> links_;
  // The packet programs' links: on the root, or on the watched processes'
  // cgroups by path (Scope).
  std::vector<bpf_link*> root_;
  std::map<std::string, std::vector<bpf_link*>> scopes_;
  static constexpr std::size_t kMaxScopes = 64;
  std::unordered_map<std::uint64_t, std::string> cgroupPaths_;  // by id, as last read (FindCgroups)
  std::unordered_set<std::uint64_t> missing_;  // ids not in the tree when it was read
  std::uint64_t rootId_ = 0;
  static constexpr std::size_t kMaxCgroups = 65536;
  std::atomic<bool> stopped_{false};
  const std::function<void(const eventRecord&)>* deliver_ = nullptr;
  int cur_ = 0;  // the flow map the programs count into
  std::unordered_map<std::uint64_t, std::uint32_t> pids_;
  std::mutex changesMu_;
  std::vector<ProcessChange> changes_;
  bool changesOverflow_ = false;
  std::uint64_t lostSeen_ = 0;
  static constexpr std::size_t kMaxChanges = 65536;
  std::mutex narrowMu_;
  std::unordered_set<std::uint32_t> inKernel_;  // the watched map's processes
  bool narrowed_ = false;
  bool walkedAll_ = false;  // every process's files walked: none is walked again
  std::vector<Flow> keys_ = std::vector<Flow>(kBatch);
  std::vector<Tally> values_ = std::vector<Tally>(kBatch * o_->cpus);
  static constexpr auto kFlush = std::chrono::milliseconds(200);
};

Result<void> Loaded::Load(std::uint32_t flows, std::uint32_t open) {
  libbpf_set_print(KeepMessage);
  libbpfSays.clear();
  int n = libbpf_num_possible_cpus();
  if (n <= 0) return Fail(LoadError("count the processors", n));
  cpus = static_cast<std::size_t>(n);
  // The hook of TCP's receives: the first of its three forms the kernel
  // takes (trace.bpf.c); a refusal of the last is the load's error.
  for (int pick = 0;; ++pick) {
    skel = velmo_trace__open();
    if (!skel) return Fail(LoadError("open the trace programs", errno));
    bpf_program* forms[] = {skel->progs.tcp_recv, skel->progs.tcp_recv_entry, skel->progs.tcp_recv_any};
    for (int i = 0; i < 3; ++i) (void)bpf_program__set_autoload(forms[i], i == pick);
    recv = forms[pick];
    if (flows > 0)
      for (bpf_map* m : {skel->maps.flows0, skel->maps.flows1})
        if (int e = bpf_map__set_max_entries(m, flows); e != 0) return Fail(LoadError("size the flow maps", e));
    if (int e = bpf_map__set_max_entries(skel->maps.recent, static_cast<std::uint32_t>(cpus)); e != 0)
      return Fail(LoadError("size the tables of recent flows", e));
    if (int e = bpf_map__set_max_entries(skel->maps.opened, open); e != 0)
      return Fail(LoadError("size the map of open sockets", e));
    openRoom = open;
    int e = velmo_trace__load(skel);
    if (e == 0) break;
    if (pick == 2) return Fail(LoadError("load the trace programs", e));
    velmo_trace__destroy(skel);
    skel = nullptr;
    libbpfSays.clear();
  }
  recentSize = cpus * kPlaces * sizeof(Place);
  void* mapped = ::mmap(nullptr, recentSize, PROT_READ | PROT_WRITE, MAP_SHARED, bpf_map__fd(skel->maps.recent), 0);
  if (mapped == MAP_FAILED) return Fail(LoadError("map the tables of recent flows", errno));
  places = static_cast<Place*>(mapped);
  rb = ring_buffer__new(bpf_map__fd(skel->maps.events), BpfRun::OnEvent, this, nullptr);
  if (!rb) return Fail(LoadError("open the ring buffer", errno));
  if (int e = ring_buffer__add(rb, bpf_map__fd(skel->maps.changes), BpfRun::OnChange, this); e != 0)
    return Fail(LoadError("open the ring buffer of processes", e));
  // The processing thread waits on the ring buffer and on a wake-up that
  // Stop sends, so a stop ends the wait at once.
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (wake < 0 || epoll < 0) return Fail(LoadError("make the trace's wake-up", errno));
  for (int fd : {ring_buffer__epoll_fd(rb), wake}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(LoadError("wait on the ring buffer", errno));
  }
  return Ok();
}

namespace {

// Empties a hash map, a batch at a time.
Result<void> Clear(int fd, std::size_t key, std::size_t value, std::vector<std::uint8_t>& room) {
  constexpr std::uint32_t kAtOnce = 1024;
  room.resize(kAtOnce * (key + value) + 8);
  std::uint64_t batch = 0;
  bool first = true;
  LIBBPF_OPTS(bpf_map_batch_opts, opts);
  while (true) {
    std::uint32_t n = kAtOnce;
    int e = bpf_map_lookup_and_delete_batch(fd, first ? nullptr : &batch, &batch, room.data(),
                                            room.data() + kAtOnce * key, &n, &opts);
    first = false;
    if (e < 0 && -e == ENOENT) return Ok();
    if (e < 0) return Fail(LoadError("clear the trace's maps", e));
  }
}

}  // namespace

Result<void> Loaded::Reset() {
  run = nullptr;
  // What the last trace left: records in the ring buffers (dropped, there
  // is no run), counts in the flow maps and the tables, the walk's sockets,
  // the watched processes; the programs were detached, so nothing is
  // written meanwhile.
  (void)ring_buffer__consume(rb);
  std::uint64_t drop;
  while (::read(wake, &drop, sizeof drop) > 0) {
  }
  const std::size_t tallies = cpus * sizeof(Tally);
  for (bpf_map* m : {skel->maps.flows0, skel->maps.flows1})
    if (auto r = Clear(bpf_map__fd(m), sizeof(Flow), tallies, scratch); !r) return r;
  if (auto r = Clear(bpf_map__fd(skel->maps.opened), 8, 4, scratch); !r) return r;
  if (auto r = Clear(bpf_map__fd(skel->maps.watched), 4, 1, scratch); !r) return r;
  std::memset(static_cast<void*>(places), 0, recentSize);
  std::vector<Spill> zero(cpus);
  std::uint32_t key = 0;
  if (int e = bpf_map__update_elem(skel->maps.spills, &key, sizeof key, zero.data(), zero.size() * sizeof(Spill), 0);
      e != 0)
    return Fail(LoadError("clear the trace's counts", e));
  __atomic_store_n(&skel->bss->changes_lost, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&skel->bss->opened_lost, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&skel->bss->narrowed, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&skel->bss->scoped, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&skel->bss->gen, skel->bss->gen + 1, __ATOMIC_RELEASE);
  return Ok();
}

// Room for the sockets open before a trace: the files the machine has open
// (the first figure of file-nr), a quarter more for those opened meanwhile,
// and at least 65,536.
std::uint32_t OpenRoom() {
  std::string nr = ReadProcFile("/proc/sys/fs/file-nr", 4096);
  std::vector<std::string_view> f = Fields(nr);
  std::uint64_t files = f.empty() ? 0 : ParseUint(f[0]).value_or(0);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(files + files / 4 + 4096, 65536, 1u << 24));
}

class BpfSource final : public TraceSource {
 public:
  explicit BpfSource(BpfOptions o) : o_(std::move(o)), kept_(std::make_shared<Kept>()) {
    if (o_.lock_dir.empty()) o_.lock_dir = DefaultLockDir();
  }

  Result<std::unique_ptr<TraceRun>> Start(std::string_view name, int slot) override {
    return Begin(name, slot, nullptr);
  }
  Result<std::unique_ptr<TraceRun>> StartNarrowed(std::string_view name, int slot,
                                                  const std::vector<std::uint32_t>& pids) override {
    return Begin(name, slot, &pids);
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
  Result<std::unique_ptr<TraceRun>> Begin(std::string_view name, int slot, const std::vector<std::uint32_t>* only) {
    auto fd = TakeName(o_.lock_dir, name);
    if (!fd) return Fail(fd.error());
    std::unique_ptr<Loaded> o;
    {
      std::lock_guard l(kept_->mu);
      if (!kept_->idle.empty()) {
        o = std::move(kept_->idle.back());
        kept_->idle.pop_back();
      }
    }
    // The walk names every socket open now: a loaded copy with less room
    // than the machine has files open is loaded again.
    const std::uint32_t open = OpenRoom();
    if (o && o->openRoom < open) o.reset();
    if (!o) {
      auto cgroup = OpenCgroupRoot();
      if (!cgroup) {
        ::close(*fd);
        return Fail(cgroup.error());
      }
      o = std::make_unique<Loaded>(*cgroup);
      if (auto r = o->Load(o_.flows, open); !r) {
        ::close(*fd);
        return Fail(r.error());  // a half-loaded object is not kept
      }
    }
    if (auto r = o->Reset(); !r) {
      ::close(*fd);
      return Fail(r.error());
    }
    auto run = std::make_unique<BpfRun>(*fd, slot, std::move(o), kept_);
    if (auto r = run->Attach(only); !r) return Fail(r.error());
    return std::unique_ptr<TraceRun>(std::move(run));
  }

  BpfOptions o_;
  std::shared_ptr<Kept> kept_;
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

std::string CgroupOf(std::string_view proc_cgroup) {
  for (std::string_view line : Split(proc_cgroup, '\n')) {
    if (!line.starts_with("0::")) continue;
    std::string_view path = line.substr(3);
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos || path.ends_with(" (deleted)")) return {};
    for (std::string_view part : Split(path.substr(1), '/'))
      if (part == "." || part == "..") return {};
    return std::string(path);
  }
  return {};
}

std::vector<std::string> Outermost(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    bool held = false;
    for (std::size_t at = p.find('/', 1); !held && at != std::string::npos; at = p.find('/', at + 1))
      held = std::binary_search(paths.begin(), paths.end(), p.substr(0, at));
    if (!held && p != "/" && std::binary_search(paths.begin(), paths.end(), std::string("/"))) held = true;
    if (!held) out.push_back(p);
  }
  return out;
}

std::shared_ptr<TraceSource> NewBpfSource(BpfOptions o) { return std::make_shared<BpfSource>(std::move(o)); }

}  // namespace velmo::learn
