// The Linux adapter: sock_diag dumps over netlink for the socket tables, the
// descriptors under /proc/PID/fd for the owners, /proc/PID/stat and
// /proc/PID/exe for the process list.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <map>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "base/procfile_linux.h"
#include "base/strings.h"
#include "procnet/procnet.h"
#include "procnet/tables.h"

namespace velmo::procnet {
namespace {

constexpr std::uint32_t kAllStates = 0xffffffffu;

// A sock_diag socket in the calling thread's network namespace; -1 on failure.
// Each receive waits at most 2 s.
int DiagSocket() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One sock_diag dump of a family and protocol over fd, in the namespace the
// socket was made in; none when it cannot be read.
std::optional<std::vector<DiagRow>> Dump(int fd, std::uint8_t family, std::uint8_t proto, std::uint32_t states) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = proto;
  req.r.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return std::nullopt;

  std::vector<DiagRow> rows;
  static thread_local std::array<std::uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    switch (DecodeDiag(std::span(buf.data(), static_cast<std::size_t>(n)), rows)) {
      case DumpStep::More: break;
      case DumpStep::Done: return rows;
      case DumpStep::Failed: return std::nullopt;
    }
  }
}

// The one socket of the calling thread's namespace (IPv4, TCP or UDP) that
// the kernel finds for these ends as it finds an arriving packet's: a TCP
// connection, or the UDP socket that takes local's datagrams from remote
// (bound to local's address or to every address, connected or not). None
// when there is none or the kernel cannot be asked.
std::optional<DiagRow> DumpOne(int fd, std::uint8_t proto, const AddrPort& local, const AddrPort& remote) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = proto;
  req.r.idiag_states = kAllStates;
  // UDP takes the two ends the other way round (so the kernel has it).
  const AddrPort& src = proto == IPPROTO_UDP ? remote : local;
  const AddrPort& dst = proto == IPPROTO_UDP ? local : remote;
  req.r.id.idiag_sport = htons(src.Port());
  req.r.id.idiag_dport = htons(dst.Port());
  req.r.id.idiag_src[0] = htonl(src.Addr().As4());
  req.r.id.idiag_dst[0] = htonl(dst.Addr().As4());
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return std::nullopt;
  std::array<std::uint8_t, 4096> buf;
  ssize_t n;
  do n = ::recv(fd, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::vector<DiagRow> rows;
  if (DecodeDiag(std::span(buf.data(), static_cast<std::size_t>(n)), rows) == DumpStep::Failed) return std::nullopt;
  for (const DiagRow& r : rows) {
    if (r.local.Port() != local.Port()) continue;
    const IPAddr addr = r.local.Addr().Unmap();
    if (proto == IPPROTO_TCP) {
      // A listener is what the kernel falls back on; it is no connection.
      if (r.state != 10 && addr == local.Addr() && r.remote.Addr().Unmap() == remote.Addr() &&
          r.remote.Port() == remote.Port())
        return r;
    } else if (addr == local.Addr() || addr.IsUnspecified()) {
      return r;
    }
  }
  return std::nullopt;
}

std::string ReadLink(const char* path) {
  char buf[4096];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Calls fn with every process id under /proc.
template <class Fn>
void EachPid(Fn&& fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (auto pid = ParseUint(e->d_name, UINT32_MAX)) fn(static_cast<std::uint32_t>(*pid));
  }
  ::closedir(d);
}

// Socket inodes to owning processes, from the descriptors under /proc. What
// each process's descriptors pointed to is kept between calls (with the
// process's start time, so a reused id counts as a new process), and the
// descriptors are looked at again only when a dump holds an inode that is not
// known. Such a pass lists every process's descriptors but reads the link of
// only those it has not read before and of those whose socket is in neither
// table any more (its number may now hold a new socket); only when an inode
// is still unknown after that does a second pass read the remaining links (a
// number that held a file, a pipe or another kind of socket may hold a new
// socket too), the processes whose descriptors just changed first, until the
// inodes are found. An inode still unknown then (its process ended, or it lives in
// another process's namespace only) is unowned and does not force another
// pass until a new one appears. A process that ends mid-pass is simply not
// seen; a process gone is dropped.
//
// The first pass stops as soon as every new inode is found. It looks first
// at the processes where new sockets were found lately (a program that
// opens connections opens more), then at those it has not seen before, then
// at the rest, newest id first; a process left out keeps what was read of it
// before. At least every kFullEvery the pass visits every process, so what
// a process left out did meanwhile (a socket handed to a child and closed)
// is seen within that time.
//
// One socket looked up alone is first looked for where the recent owners
// would have put a new descriptor (the lowest numbers not known to be
// open), a few reads whatever the count of their descriptors; a listing,
// which costs a step per descriptor, comes only after that.
//
// What was read stays true only while the descriptor is not closed: a
// socket handed to another process (SCM_RIGHTS) and closed by its giver, or
// a giver that ended, leaves a claim in the cache that no listing shows to
// be wrong while the number is open again. So the owner of one socket looked
// up alone is taken from the cache only after its descriptor's link still
// names that socket, and when a read finds a socket that the cache gives to
// another process too, the other's claim is read again before it stands.
class InodeOwners {
 public:
  enum Table { kTCP = 0, kUDP = 1 };

  // Runs fn with a lookup valid for rows (the dump of table), reading the
  // descriptors first when needed. own: the descriptor number this process
  // just used for the dump and closed (-1: none); the next socket it makes
  // may take that number, so what was cached for it is forgotten.
  template <class Fn>
  auto With(Table table, const std::vector<DiagRow>& rows, Fn&& fn, int own = -1) {
    std::lock_guard lock(mu_);
    Begin(own);
    auto& live = live_[table];
    live.clear();
    for (const DiagRow& r : rows)
      if (r.inode != 0) live.insert(r.inode);
    // The inodes of the dump neither known nor given up on before.
    auto fresh = [&] {
      std::unordered_set<std::uint32_t> out;
      for (std::uint32_t ino : live)
        if (!owners_.contains(ino) && !missing_[0].contains(ino) && !missing_[1].contains(ino)) out.insert(ino);
      return out;
    };
    if (auto want = fresh(); !want.empty()) {
      Pass(std::move(want));
      if (auto still = fresh(); !still.empty()) Rest(std::move(still));
    }
    auto& missing = missing_[table];
    missing.clear();
    for (std::uint32_t ino : live)
      if (!owners_.contains(ino)) missing.insert(ino);
    auto lookup = [this](std::uint32_t inode) -> std::uint32_t {
      auto it = owners_.find(inode);
      return it == owners_.end() ? 0 : it->second.pid;
    };
    return fn(lookup);
  }

  // The owner of one socket inode, searched for among the descriptors when
  // it is not known or its known holder no longer holds it; 0 when not
  // found. The tables' inodes are left as the last dumps had them. own: as
  // for With.
  std::uint32_t Find(std::uint32_t inode, int own = -1) {
    std::lock_guard lock(mu_);
    Begin(own);
    if (auto it = owners_.find(inode); it != owners_.end()) {
      if (Holds(it->second, inode)) return it->second.pid;
      Forget(inode);
    }
    auto known = [&]() -> std::uint32_t {
      auto it = owners_.find(inode);
      return it == owners_.end() ? 0 : it->second.pid;
    };
    // The recent owners first: where each would have put a new descriptor,
    // then every link of theirs not read this round (a program that opens
    // sockets often gives a new one the number of one it just closed, which
    // no listing shows); then the new descriptors of every process, and the
    // remaining links.
    for (bool all : {false, true})
      for (std::uint32_t pid : std::vector<std::uint32_t>(hot_)) {
        auto it = procs_.find(pid);
        if (it == procs_.end()) continue;
        if (!Same(pid, it->second)) {
          procs_.erase(it);
          std::erase(hot_, pid);
          continue;
        }
        std::unordered_set<std::uint32_t> want{inode};
        const bool found = all ? Read(pid, it->second, true, &want) && want.empty() : Probe(pid, it->second, inode);
        if (!found) continue;
        Hot(pid);
        if (all) {
          Own();
        } else {
          OwnRead(pid, it->second);
        }
        return known();
      }
    Pass({inode}, false);
    if (std::uint32_t pid = known()) return pid;
    Rest({inode});
    return known();
  }

 private:
  // What a descriptor pointed to: a socket inode, 0 for no socket; listed
  // once the socket has been in a dump (a listed socket that is no longer in
  // either table has been closed, and its number may hold a new one).
  struct Fd {
    std::uint32_t ino = 0;
    bool listed = false;
    std::uint64_t read = 0;  // the round its link was last read in
    std::uint64_t seen = 0;  // the last listing of its process that showed it
  };
  struct Proc {
    std::uint64_t start = 0;
    std::uint64_t seen = 0;  // the number of the last pass that found it
    std::unordered_map<int, Fd> fds;
    std::uint64_t listing = 0;  // the number of its last listing
    bool busy = false;          // its descriptors changed this round
  };
  // Who holds a socket, by which descriptor.
  struct Claim {
    std::uint32_t pid = 0;
    int fd = -1;
  };

  bool Live(std::uint32_t ino) const { return live_[0].contains(ino) || live_[1].contains(ino); }

  // A new round of reads; own as for With.
  void Begin(int own) {
    ++round_;
    if (own >= 0)
      if (auto it = procs_.find(static_cast<std::uint32_t>(::getpid())); it != procs_.end()) it->second.fds.erase(own);
  }

  // The socket inode the link of pid's descriptor fd names now (0 for
  // none) into *ino; false when the descriptor is not open.
  static bool LinkOf(std::uint32_t pid, int fd, std::uint32_t* ino) {
    char path[64], link[64];
    std::snprintf(path, sizeof path, "/proc/%u/fd/%d", pid, fd);
    ssize_t n = ::readlink(path, link, sizeof link);
    if (n <= 0) return false;
    *ino = SocketInode(std::string_view(link, static_cast<std::size_t>(n))).value_or(0);
    return true;
  }
  static std::uint32_t LinkOf(std::uint32_t pid, int fd) {
    std::uint32_t ino = 0;
    return LinkOf(pid, fd, &ino) ? ino : 0;
  }

  // Whether c's descriptor still holds ino; read in this round, it does.
  bool Holds(const Claim& c, std::uint32_t ino) {
    auto p = procs_.find(c.pid);
    if (p == procs_.end()) return false;
    auto f = p->second.fds.find(c.fd);
    if (f == p->second.fds.end() || f->second.ino != ino) return false;
    if (f->second.read == round_) return true;
    if (LinkOf(c.pid, c.fd) != ino) return false;
    f->second.read = round_;
    return true;
  }

  // The cached claim on ino is wrong: its descriptor is read again on the
  // next listing of its process.
  void Forget(std::uint32_t ino) {
    auto it = owners_.find(ino);
    if (it == owners_.end()) return;
    if (auto p = procs_.find(it->second.pid); p != procs_.end()) p->second.fds.erase(it->second.fd);
    owners_.erase(it);
  }

  // Lists the descriptors of pid (its cache entry p) and reads the links of
  // those not known yet or whose listed socket left the tables, or with all
  // set of every one not read this round. False when the list cannot be read.
  // busy tells whether the descriptors changed since the last look. With
  // want, the sockets found are taken out of it, and once it is empty no
  // more links are read (the rest keep what was read of them before); the
  // count taken.
  bool Read(std::uint32_t pid, Proc& p, bool all, std::unordered_set<std::uint32_t>* want = nullptr,
            std::size_t* taken = nullptr) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
    int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      return false;
    }
    const std::uint64_t listing = ++p.listing;
    static const auto self = static_cast<std::uint32_t>(::getpid());
    char link[64];
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto num = ParseUint(e->d_name, INT32_MAX);
      if (!num) continue;
      int fd = static_cast<int>(*num);
      // The listing's own descriptor, when this process reads itself: the
      // next socket it makes may well take that number.
      if (fd == dfd && pid == self) {
        p.fds.erase(fd);
        continue;
      }
      auto [it, added] = p.fds.try_emplace(fd);
      Fd& f = it->second;
      f.seen = listing;
      const bool stop = want && want->empty();
      bool reread = added || (all ? !stop && f.read != round_ : f.listed && !Live(f.ino));
      if (!reread) {
        f.listed = f.listed || Live(f.ino);
        continue;
      }
      p.busy = true;
      ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
      if (n <= 0) {  // closed meanwhile
        p.fds.erase(it);
        continue;
      }
      f.read = round_;
      f.ino = SocketInode(std::string_view(link, static_cast<std::size_t>(n))).value_or(0);
      f.listed = f.ino != 0 && Live(f.ino);
      if (want && f.ino != 0 && want->erase(f.ino) > 0 && taken) ++*taken;
    }
    ::closedir(d);
    if (std::erase_if(p.fds, [&](const auto& kv) { return kv.second.seen != listing; }) > 0) p.busy = true;
    return true;
  }

  // Whether pid is still the process p was read from; false when it ended
  // or the id names another one now.
  static bool Same(std::uint32_t pid, const Proc& p) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    auto st = ParseStat(ReadProcFile(path, 64u << 10));
    return st && st->start == p.start;
  }

  // Reads the links of pid's lowest descriptor numbers that p does not
  // hold, up to the first that is not open: the system gives each new
  // descriptor the lowest free number, so a socket made since p was read
  // is there, unless it took a number p holds for what was closed since.
  // Costs a few reads whatever the count of descriptors, where a listing
  // costs one step each. True when ino was found.
  bool Probe(std::uint32_t pid, Proc& p, std::uint32_t ino) {
    for (int fd = 0, tried = 0; tried < kProbe; ++fd) {
      if (p.fds.contains(fd)) continue;
      ++tried;
      std::uint32_t found = 0;
      if (!LinkOf(pid, fd, &found)) return false;
      Fd& f = p.fds[fd];
      f = Fd{found, found != 0 && Live(found), round_, p.listing};
      if (found != 0 && found == ino) return true;
    }
    return false;
  }

  // The first pass: the processes in the order above until every inode of
  // want is found (every process when the last full pass is old and
  // may_full); drops the ones that ended.
  void Pass(std::unordered_set<std::uint32_t> want, bool may_full = true) {
    ++pass_;
    std::vector<std::uint32_t> order;
    EachPid([&](std::uint32_t pid) { order.push_back(pid); });
    std::unordered_set<std::uint32_t> listed(order.begin(), order.end());
    std::erase_if(procs_, [&](const auto& kv) { return !listed.contains(kv.first); });
    std::erase_if(hot_, [&](std::uint32_t pid) { return !listed.contains(pid); });
    // Sorted by (group, place): the recent owners in their order, the new
    // processes, then the rest, the highest id first.
    std::unordered_map<std::uint32_t, std::size_t> hot;
    for (std::size_t i = 0; i < hot_.size(); ++i) hot.emplace(hot_[i], i);
    auto key = [&](std::uint32_t pid) -> std::pair<int, std::int64_t> {
      if (auto it = hot.find(pid); it != hot.end()) return {0, static_cast<std::int64_t>(it->second)};
      if (!procs_.contains(pid)) return {1, -std::int64_t{pid}};
      return {2, -std::int64_t{pid}};
    };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
    auto now = std::chrono::steady_clock::now();
    const bool full = pass_ == 1 || (may_full && now - full_at_ >= kFullEvery);
    std::size_t i = 0;
    for (; i < order.size() && (full || !want.empty()); ++i) {
      std::uint32_t pid = order[i];
      auto it = procs_.try_emplace(pid).first;
      if (!Visit(pid, it->second)) {
        procs_.erase(it);
        continue;
      }
      Found(pid, it->second, want);
    }
    if (i == order.size()) {
      full_at_ = now;
      std::erase_if(procs_, [&](const auto& kv) { return kv.second.seen != pass_; });
    }
    Own();
  }

  // Looks at pid afresh (its entry p, reset when the id now names another
  // process); false when it has ended.
  bool Visit(std::uint32_t pid, Proc& p) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    auto st = ParseStat(ReadProcFile(path, 64u << 10));
    if (!st) return false;  // ended meanwhile
    if (p.start != st->start) p = Proc{st->start};
    p.seen = pass_;
    p.busy = false;
    if (!Read(pid, p, false)) p.fds.clear();
    return true;
  }

  // Takes p's sockets out of want; pid becomes a recent owner when it held
  // one, except in the first pass, where every socket is new to us and the
  // owners found say nothing of where new sockets come from (they would
  // fill the recent owners in the order the pass went).
  void Found(std::uint32_t pid, const Proc& p, std::unordered_set<std::uint32_t>& want) {
    if (want.empty()) return;
    bool found = false;
    for (const auto& [fd, f] : p.fds) found = want.erase(f.ino) > 0 || found;
    if (found && pass_ > 1) Hot(pid);
  }

  // pid just held a new socket: first among the recent owners.
  void Hot(std::uint32_t pid) {
    std::erase(hot_, pid);
    hot_.insert(hot_.begin(), pid);
    if (hot_.size() > kHot) hot_.pop_back();
  }

  // The second pass: the remaining links, of the recent owners first (a
  // program that opens sockets often reuses a number it just closed), then
  // of the processes whose descriptors just changed, until every inode in
  // want is found.
  void Rest(std::unordered_set<std::uint32_t> want) {
    std::unordered_set<std::uint32_t> done;
    auto visit = [&](std::uint32_t pid, Proc& p) {
      done.insert(pid);
      std::size_t taken = 0;
      if (Read(pid, p, true, &want, &taken) && taken > 0) Hot(pid);
    };
    for (std::uint32_t pid : std::vector<std::uint32_t>(hot_)) {
      if (want.empty()) break;
      if (auto it = procs_.find(pid); it != procs_.end()) visit(pid, it->second);
    }
    for (bool busy : {true, false})
      for (auto& [pid, p] : procs_) {
        if (want.empty()) break;
        if (p.busy != busy || done.contains(pid)) continue;
        visit(pid, p);
      }
    Own();
  }

  // Several processes may share a socket; the lowest id keeps it. A claim
  // met beside one read in this round is read again first: its descriptor
  // may have been closed (the socket handed on) and opened again since.
  void Own() {
    owners_.clear();
    std::vector<Claim> stale;
    for (auto& [pid, p] : procs_)
      for (auto& [fd, f] : p.fds) Stake(pid, fd, f, stale);
    Drop(stale);
  }

  // Adds the claims of what was read of pid in this round.
  void OwnRead(std::uint32_t pid, Proc& p) {
    std::vector<Claim> stale;
    for (auto& [fd, f] : p.fds)
      if (f.read == round_) Stake(pid, fd, f, stale);
    Drop(stale);
  }

  // pid's descriptor fd (f) holds f.ino: its claim is set beside the one
  // known, and a claim found wrong goes to stale.
  void Stake(std::uint32_t pid, int fd, Fd& f, std::vector<Claim>& stale) {
    if (f.ino == 0) return;
    auto [it, added] = owners_.try_emplace(f.ino, Claim{pid, fd});
    if (added || (it->second.pid == pid && it->second.fd == fd)) return;
    Claim& first = it->second;
    Fd* known = nullptr;
    if (auto p = procs_.find(first.pid); p != procs_.end())
      if (auto o = p->second.fds.find(first.fd); o != p->second.fds.end() && o->second.ino == f.ino) known = &o->second;
    if (!known) {  // what made the known claim is gone
      first = Claim{pid, fd};
      return;
    }
    Fd& other = *known;
    const bool mine = f.read == round_, theirs = other.read == round_;
    const bool lower = pid < first.pid || (pid == first.pid && fd < first.fd);
    if (mine == theirs) {
      if (lower) first = Claim{pid, fd};
      return;
    }
    // The claim not read this round is checked.
    const Claim old = mine ? first : Claim{pid, fd};
    if (LinkOf(old.pid, old.fd) == f.ino) {
      (mine ? other : f).read = round_;
      if (lower) first = Claim{pid, fd};
      return;
    }
    stale.push_back(old);
    if (mine) first = Claim{pid, fd};
  }

  void Drop(const std::vector<Claim>& stale) {
    for (const Claim& c : stale)
      if (auto p = procs_.find(c.pid); p != procs_.end()) p->second.fds.erase(c.fd);
  }

  static constexpr auto kFullEvery = std::chrono::seconds(10);
  static constexpr std::size_t kHot = 32;
  static constexpr int kProbe = 16;  // free numbers a probe reads at most

  std::mutex mu_;
  std::uint64_t pass_ = 0;
  std::uint64_t round_ = 0;  // one per With or Find
  std::chrono::steady_clock::time_point full_at_{};  // the last pass that saw every process
  std::vector<std::uint32_t> hot_;  // where new sockets were found lately, the latest first
  std::map<std::uint32_t, Proc> procs_;
  std::unordered_map<std::uint32_t, Claim> owners_;
  // The inodes of each table's last dump, and those of them no pass found.
  std::unordered_set<std::uint32_t> live_[2];
  std::unordered_set<std::uint32_t> missing_[2];
};

InodeOwners& Owners() {
  static InodeOwners o;
  return o;
}

// The whole computer's tables keep owners of their own, so that callers of
// both kinds do not make each other read the descriptors again.
InodeOwners& OwnersEverywhere() {
  static InodeOwners o;
  return o;
}

// Both families' dumps of one protocol over fd; none when the IPv4 one fails
// (an IPv6 dump fails on a system without IPv6 and then adds nothing).
std::optional<std::vector<DiagRow>> DumpBoth(int fd, std::uint8_t proto, std::uint32_t states) {
  auto v4 = Dump(fd, AF_INET, proto, states);
  if (!v4) return std::nullopt;
  if (auto v6 = Dump(fd, AF_INET6, proto, states)) v4->insert(v4->end(), v6->begin(), v6->end());
  return v4;
}

// *used: the descriptor number the dump took (closed again).
std::optional<std::vector<DiagRow>> DumpHere(std::uint8_t proto, std::uint32_t states, int* used = nullptr) {
  int fd = DiagSocket();
  if (fd < 0) return std::nullopt;
  auto rows = DumpBoth(fd, proto, states);
  ::close(fd);
  if (used) *used = fd;
  return rows;
}

// A sock_diag socket made inside the network namespace open at nsfd, by a
// short-lived thread, since entering a namespace changes the calling thread;
// the socket keeps its namespace after the thread ends. -1 when the namespace
// cannot be entered.
int DiagSocketIn(int nsfd) {
  int out = -1;
  std::thread([&] {
    if (::setns(nsfd, CLONE_NEWNET) == 0) out = DiagSocket();
  }).join();
  return out;
}

// The dumps of every network namespace, the caller's first; none when the
// caller's own fails.
std::optional<std::vector<DiagRow>> DumpEverywhere(std::uint8_t proto, std::uint32_t states) {
  auto rows = DumpHere(proto, states);
  if (!rows) return std::nullopt;
  std::unordered_set<std::string> seen{ReadLink("/proc/thread-self/ns/net")};
  EachPid([&](std::uint32_t pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/ns/net", pid);
    std::string ns = ReadLink(path);
    if (ns.empty() || !seen.insert(ns).second) return;
    int nsfd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    int fd = DiagSocketIn(nsfd);
    ::close(nsfd);
    if (fd < 0) return;
    if (auto more = DumpBoth(fd, proto, states)) rows->insert(rows->end(), more->begin(), more->end());
    ::close(fd);
  });
  return rows;
}

constexpr std::uint32_t kNoListeners = kAllStates & ~(1u << 10);

}  // namespace

std::vector<TCPRow> TCP() {
  int used = -1;
  auto rows = DumpHere(IPPROTO_TCP, kNoListeners, &used);
  if (!rows) return {};
  return Owners().With(InodeOwners::kTCP, *rows, [&](auto& owner) { return TCPRows(*rows, owner); }, used);
}

std::optional<std::uint32_t> OwnerAlone(std::uint8_t proto, const AddrPort& local, const AddrPort& remote) {
  if (!local.Addr().Is4() || !remote.Addr().Is4()) return std::uint32_t{0};
  int fd = DiagSocket();
  if (fd < 0) return std::nullopt;
  auto row = DumpOne(fd, proto, local, remote);
  ::close(fd);
  if (!row || row->inode == 0) return std::uint32_t{0};
  return Owners().Find(row->inode, fd);
}

std::optional<std::uint32_t> TCPOwner(const AddrPort& local, const AddrPort& remote) {
  return OwnerAlone(IPPROTO_TCP, local, remote);
}

std::optional<std::uint32_t> UDPOwner(const AddrPort& local, const AddrPort& remote) {
  return OwnerAlone(IPPROTO_UDP, local, remote);
}

std::vector<UDPRow> UDP() {
  int used = -1;
  auto rows = DumpHere(IPPROTO_UDP, kAllStates, &used);
  if (!rows) return {};
  return Owners().With(InodeOwners::kUDP, *rows, [&](auto& owner) { return UDPRows(*rows, owner); }, used);
}

std::vector<TCPRow> TCPAllNamespaces() {
  auto rows = DumpEverywhere(IPPROTO_TCP, kNoListeners);
  if (!rows) return {};
  return OwnersEverywhere().With(InodeOwners::kTCP, *rows, [&](auto& owner) { return TCPRows(*rows, owner); });
}

std::vector<TCPRow> TCPHeldBy(const std::vector<std::uint32_t>& pids) {
  // Each process's socket inodes, and one process of each of their
  // namespaces.
  std::unordered_map<std::uint32_t, std::uint32_t> held;  // inode -> process
  std::map<std::string, std::uint32_t> spaces;
  for (std::uint32_t pid : pids) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/ns/net", pid);
    std::string ns = ReadLink(path);
    if (ns.empty()) continue;  // ended
    std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
    DIR* d = ::opendir(path);
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string link = Cat(path, "/", e->d_name);
      if (auto ino = SocketInode(ReadLink(link.c_str()))) held.emplace(*ino, pid);
    }
    ::closedir(d);
    spaces.emplace(std::move(ns), pid);
  }
  if (held.empty()) return {};
  constexpr std::uint32_t kEstablished = 1u << 1;
  const std::string here = ReadLink("/proc/thread-self/ns/net");
  std::vector<DiagRow> rows;
  for (const auto& [ns, pid] : spaces) {
    int fd = -1;
    if (ns == here) {
      fd = DiagSocket();
    } else {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%u/ns/net", pid);
      int nsfd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) continue;
      fd = DiagSocketIn(nsfd);
      ::close(nsfd);
    }
    if (fd < 0) continue;
    if (auto more = DumpBoth(fd, IPPROTO_TCP, kEstablished)) rows.insert(rows.end(), more->begin(), more->end());
    ::close(fd);
  }
  std::vector<TCPRow> out = TCPRows(rows, [&](std::uint32_t ino) {
    auto it = held.find(ino);
    return it == held.end() ? 0u : it->second;
  });
  std::erase_if(out, [](const TCPRow& r) { return r.PID == 0; });
  return out;
}

std::vector<UDPRow> UDPAllNamespaces() {
  auto rows = DumpEverywhere(IPPROTO_UDP, kAllStates);
  if (!rows) return {};
  return OwnersEverywhere().With(InodeOwners::kUDP, *rows, [&](auto& owner) { return UDPRows(*rows, owner); });
}

Processes Tree() {
  Processes p;
  EachPid([&](std::uint32_t pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    auto st = ParseStat(ReadProcFile(path, 64u << 10));
    if (!st) return;  // ended meanwhile
    std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
    std::string exe = ImagePathOf(ReadLink(path));
    // Kernel threads have no image; their command name stands in.
    p.names[pid] = exe.empty() ? st->comm : std::string(BaseName(exe));
    p.parents[pid] = st->ppid;
  });
  return p;
}

namespace {

// A process's names from its stat's command name, its image and its
// command line.
std::vector<std::string> NamesWith(std::uint32_t pid, std::string_view comm) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  std::string image = ImagePathOf(ReadLink(path));
  std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
  return ProcessNames(comm, image, ReadProcFile(path, 64u << 10));
}

}  // namespace

Processes CommandTree() {
  Processes p;
  EachPid([&](std::uint32_t pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    auto st = ParseStat(ReadProcFile(path, 64u << 10));
    if (!st) return;  // ended meanwhile
    std::vector<std::string> names = NamesWith(pid, st->comm);
    p.names[pid] = std::move(names.front());
    if (names.size() > 1) p.others[pid].assign(std::make_move_iterator(names.begin() + 1), std::make_move_iterator(names.end()));
    p.parents[pid] = st->ppid;
  });
  return p;
}

std::vector<std::string> CommandNames(std::uint32_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  auto st = ParseStat(ReadProcFile(path, 64u << 10));
  if (!st) return {};
  return NamesWith(pid, st->comm);
}

std::string ImagePath(std::uint32_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  return ImagePathOf(ReadLink(path));
}

std::string ImageName(std::uint32_t pid) { return std::string(BaseName(ImagePath(pid))); }

}  // namespace velmo::procnet
