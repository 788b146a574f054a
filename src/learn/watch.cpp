#include "learn/watch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/strings.h"
#include "learn/system.h"
#include "learn/trace.h"

namespace velmo::learn {

namespace {

struct NoRunningTag {};

constexpr std::size_t kMaxRows = 256;
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kProgress = std::chrono::milliseconds(500);
constexpr int kMaxGenerations = 8;

// Held for a whole server-learning trace, so that one runs at a time.
std::timed_mutex watchLock;

// Takes watchLock unless ctx ends first. Another caller's trace lasts its
// whole window; a caller whose job is cancelled meanwhile gives up waiting.
bool LockUnlessDone(const Context& ctx) {
  while (!watchLock.try_lock_for(std::chrono::milliseconds(50)))
    if (ctx.Done()) return false;
  return true;
}

}  // namespace

Error errNoRunningProcess() {
  return Error::WithPayload(Errc::NotFound, "no running process with this name", NoRunningTag{});
}
bool IsNoRunningProcess(const Error& e) { return e.Find<NoRunningTag>() != nullptr; }

bool isPublic(const IPAddr& addr) {
  IPAddr a = addr.Unmap();
  return a.IsValid() && !a.IsLoopback() && !a.IsPrivate() && !a.IsLinkLocalUnicast() && !a.IsMulticast() &&
         !a.IsUnspecified();
}

std::vector<Found> sorted(const Counts& counts) {
  std::vector<Found> out;
  out.reserve(counts.size());
  for (const auto& [k, n] : counts) {
    Found f;
    f.Addr = k.first;
    f.Proto = k.second;
    f.Packets = n;
    out.push_back(std::move(f));
  }
  // The map is ordered by endpoint, then protocol; a stable sort by packets
  // keeps that order among equal counts.
  std::stable_sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.Packets > b.Packets; });
  return out;
}

namespace {

// Whether a process of the tree answers to the name: by its name or by one
// of its others.
bool Answers(const ProcessTree& t, std::uint32_t pid, const std::string& image, std::string_view name) {
  if (sameName(image, name)) return true;
  if (auto o = t.Others.find(pid); o != t.Others.end())
    for (const std::string& other : o->second)
      if (sameName(other, name)) return true;
  return false;
}

PIDSet NamedIn(const ProcessTree& t, std::string_view name) {
  PIDSet set;
  for (const auto& [pid, image] : t.Names)
    if (Answers(t, pid, image, name)) set.insert(pid);
  if (set.empty()) return set;
  for (const auto& [pid, parent0] : t.Parents) {
    std::uint32_t cur = pid;
    for (int step = 0; step < kMaxGenerations; ++step) {
      auto it = t.Parents.find(cur);
      if (it == t.Parents.end() || it->second == 0) break;
      if (set.count(it->second)) {
        set.insert(pid);
        break;
      }
      cur = it->second;
    }
  }
  return set;
}

bool NamedAny(std::string_view image, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (sameName(image, n)) return true;
  return false;
}

// How far each of the set lies below a process of the names (0: one of
// them), at most kMaxGenerations.
std::unordered_map<std::uint32_t, int> Depths(const ProcessTree& t, const PIDSet& set,
                                              const std::vector<std::string>& names) {
  std::unordered_map<std::uint32_t, int> out;
  for (std::uint32_t pid : set) {
    int d = kMaxGenerations;
    std::uint32_t cur = pid;
    for (int step = 0; step <= kMaxGenerations; ++step) {
      auto n = t.Names.find(cur);
      if (n != t.Names.end() &&
          std::any_of(names.begin(), names.end(), [&](const std::string& w) { return Answers(t, cur, n->second, w); })) {
        d = step;
        break;
      }
      auto p = t.Parents.find(cur);
      if (p == t.Parents.end() || p->second == 0) break;
      cur = p->second;
    }
    out[pid] = d;
  }
  return out;
}

// A trace that tells of processes as they start keeps the set from those,
// and reads the whole table only this often, and at its first tick.
constexpr int kWholeEvery = 30;

}  // namespace

PIDSet pidsNamed(std::string_view name) { return NamedIn(CurrentSystem()->Tree(), name); }

// One snapshot serves all the names.
PIDSet PIDs(const std::vector<std::string>& names) {
  PIDSet out;
  if (names.empty()) return out;
  ProcessTree t = CurrentSystem()->Tree();
  for (const auto& n : names) out.merge(NamedIn(t, n));
  return out;
}

bool Running(std::string_view name) { return !pidsNamed(name).empty(); }

std::unordered_set<IPAddr> localAddrs() {
  std::unordered_set<IPAddr> out;
  for (const IPAddr& a : CurrentSystem()->LocalAddrs())
    if (a.IsValid()) out.insert(a.Unmap());
  return out;
}

std::vector<apitypes::LearnedTarget> tcpPeers(const PIDSet& pids) {
  std::vector<apitypes::LearnedTarget> out;
  if (pids.empty()) return out;
  for (const TCPRow& r : CurrentSystem()->TCPHeldBy(std::vector<std::uint32_t>(pids.begin(), pids.end())))
    if (r.State == kTCPEstablished && pids.count(r.PID)) out.push_back({r.Remote, "tcp"});
  return out;
}

Error errCannotCount(Duration every, std::int64_t packets, Duration window) {
  auto ms = [](Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  return Error(Errc::Unsupported,
               Cat("the network trace here sees a connected socket once every ", ms(every),
                   " ms and no unconnected datagrams, fewer than the ", packets, " packets of a flow needed in ",
                   ms(window), " ms"));
}

Result<bool> watch(const ContextPtr& ctx, const std::vector<std::string>& names, MonoTime deadline,
                   const RecordFunc& record, std::int64_t packets) {
  if (!LockUnlessDone(*ctx)) return Fail(ctx->Err());
  std::unique_lock held(watchLock, std::adopt_lock);
  // The window is the trace's: what starting it takes is not counted (the
  // wait for another trace is).
  const MonoTime starting = std::chrono::steady_clock::now();

  auto pids = std::make_shared<std::atomic<std::shared_ptr<const PIDSet>>>();
  // The watched processes, each with how far it lies below a named one.
  std::unordered_map<std::uint32_t, int> depth;
  auto store = [&](PIDSet set) {
    bool any = !set.empty();
    pids->store(std::make_shared<const PIDSet>(std::move(set)));
    return any;
  };
  // From the whole process table.
  auto rebuild = [&] {
    ProcessTree t = CurrentSystem()->Tree();
    PIDSet set;
    for (const auto& n : names) set.merge(NamedIn(t, n));
    depth = Depths(t, set, names);
    return store(std::move(set));
  };
  // From the processes that started or loaded another program since: a
  // child of a watched process within the generations is watched, another
  // process of that id no longer is; one that loads a named program is.
  auto follow = [&](const std::vector<ProcessChange>& changes) {
    for (const ProcessChange& c : changes) {
      if (c.exec) {
        // By every name it answers to, as the whole table names it: by
        // now it may have named its main thread.
        for (const std::string& n : CurrentSystem()->NamesOf(c.pid))
          if (NamedAny(n, names)) depth[c.pid] = 0;
        continue;
      }
      auto parent = depth.find(c.parent);
      if (parent != depth.end() && parent->second < kMaxGenerations)
        depth[c.pid] = parent->second + 1;
      else
        depth.erase(c.pid);
    }
    PIDSet set;
    for (const auto& [pid, d] : depth) set.insert(pid);
    return store(std::move(set));
  };
  bool found = rebuild();
  auto local = std::make_shared<const std::unordered_set<IPAddr>>(localAddrs());

  // Narrowed from its start: the sockets open already are named for the
  // watched processes alone.
  std::shared_ptr<const PIDSet> initial = pids->load();
  const std::vector<std::uint32_t> startPids(initial->begin(), initial->end());
  auto trace = startSession(learnSlot, [pids, local, record](packet p) {
    std::shared_ptr<const PIDSet> set = pids->load(std::memory_order_acquire);
    if (!set->count(p.pid) && !set->count(p.headerPID)) return;
    // The remote side: a received packet's source where the trace gives
    // each packet's own addresses (a watched program in another network
    // namespace has addresses that are not this one's).
    if (p.sided ? p.recv : local->count(p.daddr) > 0)
      record(AddrPort(p.saddr, p.sport), p.proto, p.count);
    else
      record(AddrPort(p.daddr, p.dport), p.proto, p.count);
  }, &startPids);
  if (!trace) return Fail(trace.error());
  if (Duration every = (*trace)->pollInterval(); packets > 0 && every > Duration::zero()) {
    // At most one event a poll, the first at once.
    Duration window = std::max<Duration>(Duration::zero(), deadline - starting);
    if (window / every + 1 < packets) {
      (void)(*trace)->stop();
      return Fail(errCannotCount(every, packets, window));
    }
  }
  deadline += std::chrono::steady_clock::now() - starting;
  // The kernel is told the set only when it changed; where the processes
  // run is looked at again each tick (a process may move to another
  // cgroup).
  PIDSet narrowed = *initial;
  auto narrow = [&] {
    std::shared_ptr<const PIDSet> set = pids->load();
    if (*set == narrowed) return (*trace)->rescope();
    narrowed = *set;
    (*trace)->narrow(std::vector<std::uint32_t>(set->begin(), set->end()));
  };
  int ticks = 0;
  std::vector<ProcessChange> changes;

  // The table gives the connections that carry nothing during the window,
  // which no trace sees.
  MonoTime next = std::chrono::steady_clock::now();
  while (true) {
    for (const auto& t : tcpPeers(*pids->load())) record(t.Addr, "tcp", 1);
    if (std::chrono::steady_clock::now() > deadline) break;
    if (auto [done, err] = (*trace)->ended(); done) {
      // Ended from outside: nothing is left to stop.
      if (!err.Empty()) return Fail(err);
      return Fail(Errc::Closed, "the ETW session stopped by itself");
    }
    next += kTick;
    Duration wait = std::max<Duration>(Duration::zero(), next - std::chrono::steady_clock::now());
    if (ctx->WaitFor(wait)) {
      (void)(*trace)->stop();
      return Fail(ctx->Err());
    }
    changes.clear();
    bool told = (*trace)->processChanges(changes);
    if (!told || ticks++ % kWholeEvery == 0 ? rebuild() : follow(changes)) found = true;
    narrow();
  }
  if (auto r = (*trace)->stop(); !r) return Fail(r.error());
  return found;
}

Result<std::vector<Found>> WatchAny(const ContextPtr& ctx, const std::vector<std::string>& names, Duration duration,
                                    const FoundFunc& onUpdate, std::int64_t packets) {
  MonoTime deadline = std::chrono::steady_clock::now() + duration;
  using Key = Counts::key_type;
  // The rows kept in sorted's order as they are counted (by packets
  // descending, then by endpoint and protocol), so a snapshot of many is
  // read off in order rather than copied and sorted; one that nothing
  // changed since is the last one again.
  struct ByPackets {
    bool operator()(const std::pair<std::int64_t, const Key*>& a, const std::pair<std::int64_t, const Key*>& b) const {
      return a.first != b.first ? a.first > b.first : *a.second < *b.second;
    }
  };
  struct Shared {
    std::mutex mu;
    Counts counts;
    std::set<std::pair<std::int64_t, const Key*>, ByPackets> order;
    std::uint64_t changes = 0;
  };
  auto sh = std::make_shared<Shared>();
  auto record = [sh](const AddrPort& ap, std::string_view proto, std::int64_t n) {
    IPAddr a = ap.Addr().Unmap();
    if (!isPublic(a) || ap.Port() == 0) return;
    std::lock_guard l(sh->mu);
    auto [it, fresh] = sh->counts.try_emplace(Key{AddrPort(a, ap.Port()), std::string(proto)}, 0);
    if (!fresh) sh->order.erase({it->second, &it->first});
    it->second += n;
    sh->order.insert({it->second, &it->first});
    ++sh->changes;
  };
  auto snapshot = [sh](std::size_t most) {
    std::vector<Found> out;
    std::lock_guard l(sh->mu);
    out.reserve(std::min(most, sh->order.size()));
    for (const auto& [n, key] : sh->order) {
      if (out.size() == most) break;
      Found f;
      f.Addr = key->first;
      f.Proto = key->second;
      f.Packets = n;
      out.push_back(std::move(f));
    }
    return std::pair{std::move(out), sh->changes};
  };

  // The progress thread ends (after a call under way) before WatchAny returns.
  std::thread progress;
  auto [pctx, pstop] = Context::WithCancel(Context::Background());
  if (onUpdate) {
    progress = std::thread([pctx = pctx, &onUpdate, snapshot, sh] {
      std::vector<Found> last;
      std::uint64_t seen = 0;
      bool first = true;
      while (!pctx->WaitFor(kProgress)) {
        bool changed;
        {
          std::lock_guard l(sh->mu);
          changed = first || sh->changes != seen;
        }
        if (changed) std::tie(last, seen) = snapshot(SIZE_MAX);
        first = false;
        onUpdate(last);
      }
    });
  }
  Result<bool> r = watch(ctx, names, deadline, record, packets);
  pstop();
  if (progress.joinable()) progress.join();

  if (!r) return Fail(r.error());
  if (!*r) return Fail(errNoRunningProcess());
  return snapshot(kMaxRows).first;
}

Result<std::vector<Found>> Watch(const ContextPtr& ctx, const std::string& name, Duration duration,
                                 std::int64_t packets) {
  return WatchAny(ctx, {name}, duration, nullptr, packets);
}

}  // namespace velmo::learn
