/*
 * Finds which process owns a socket and decides whether that process belongs to the picked
 * programs or descends from one. A caller can pass the pid from Owner to Picked, which answers
 * from a cached process list and takes a new one when that is missing, old or stale for the pid.
 * The socket tables, the process list and the adapter's index and address each have their own
 * mutex, and no method here holds two at once.
 */
#include "split/syscore.h"

#include <algorithm>

#include "base/strings.h"

namespace velmo::split {

Sources SystemSources() {
  Sources s;
  s.tcp = procnet::TCP;
  s.tcpOwner = procnet::TCPOwner;
  s.udpOwner = procnet::UDPOwner;
  s.udp = procnet::UDP;
  s.tree = procnet::CommandTree;
  s.image = [](std::uint32_t pid) {
    std::vector<std::string> names = procnet::CommandNames(pid);
    return names.empty() ? std::string() : std::move(names.front());
  };
  return s;
}

// Trimmed and lower-cased, so " Foo.EXE " becomes "foo.exe"; blanks are dropped and duplicates
// collapse.
std::unordered_set<std::string> NamesOf(const std::vector<std::string>& names) {
  std::unordered_set<std::string> out;
  for (const std::string& n : names) {
    std::string_view t = TrimSpace(n);
    if (!t.empty()) out.insert(ToLower(t));
  }
  return out;
}

SystemCore::SystemCore(Sources src, Logger log)
    : src_(std::move(src)), log_(std::move(log)), clock_(src_.clock ? *src_.clock : SystemClock()) {}

void SystemCore::readTCP() {
  // Filled before tmu_ is taken, so lookups wait only for the swap.
  std::unordered_map<Pair, std::uint32_t, PairHash> m;
  auto rows = src_.tcp();
  m.reserve(rows.size());
  for (const procnet::TCPRow& r : rows) m[Pair{r.Local, r.Remote}] = r.PID;  // a later row wins
  std::lock_guard lock(tmu_);
  tcp_.swap(m);
}

void SystemCore::readUDP() {
  std::unordered_map<std::uint16_t, std::vector<procnet::UDPRow>> m;
  auto rows = src_.udp();
  m.reserve(rows.size());
  for (const procnet::UDPRow& r : rows) m[r.Local.Port()].push_back(r);
  std::lock_guard lock(tmu_);
  udp_.swap(m);
}

void SystemCore::Refresh(bool tcp, bool udp) {
  // A socket looked up alone costs the same whatever else is open; a whole
  // table costs more with every socket of the computer.
  if (tcp && !src_.tcpOwner) readTCP();
  if (udp && !src_.udpOwner) readUDP();
}

// Zero means no owner was found. The fallback reads run before the lock below because they take
// tmu_ themselves.
std::uint32_t SystemCore::Owner(std::uint8_t proto, const AddrPort& local, const AddrPort& remote) {
  if (proto == 6 && src_.tcpOwner) {
    if (auto pid = src_.tcpOwner(local, remote)) return *pid;
    readTCP();  // it could not be asked: the table tells
  }
  if (proto == 17 && src_.udpOwner) {
    if (auto pid = src_.udpOwner(local, remote)) return *pid;
    readUDP();
  }
  std::lock_guard lock(tmu_);
  if (proto == 6) {
    auto it = tcp_.find(Pair{local, remote});
    return it == tcp_.end() ? 0 : it->second;
  }
  if (proto != 17) return 0;
  auto it = udp_.find(local.Port());
  if (it == udp_.end()) return 0;
  std::uint32_t any = 0;
  for (const procnet::UDPRow& r : it->second) {
    if (r.Local.Addr() == local.Addr()) return r.PID;
    // A wildcard socket is only the fallback: the loop goes on, as a later row may match the
    // address exactly.
    if (r.Local.Addr().IsUnspecified()) any = r.PID;
  }
  return any;
}

void SystemCore::Pick(const std::vector<std::string>& names) {
  auto set = NamesOf(names);
  std::lock_guard lock(pmu_);
  names_ = std::move(set);
  // Makes the next Picked match the processes against the new names.
  have_list_ = false;
}

bool SystemCore::Picked(std::uint32_t pid, MonoTime born) {
  std::lock_guard lock(pmu_);
  if (names_.empty() || pid <= 4) return false;
  if (!have_list_ || clock_.Now() - at_ > kListAge || staleLocked(pid, born)) listLocked();
  return pids_.contains(pid);
}

// A list taken after born is believed. Otherwise an unknown pid, or one whose image name has
// changed because the pid was reused, calls for a new list; an unreadable name does not.
bool SystemCore::staleLocked(std::uint32_t pid, MonoTime born) const {
  if (at_ > born || pids_.contains(pid)) return false;
  auto it = all_.find(pid);
  if (it == all_.end()) return true;
  std::string now = src_.image(pid);
  return !now.empty() && ToLower(now) != ToLower(it->second);
}

void SystemCore::listLocked() {
  // Taken before the snapshot, so a process starting while it runs is not mistaken for one the
  // list covers.
  MonoTime t = clock_.Now();
  procnet::Processes procs = src_.tree();
  std::unordered_set<std::uint32_t> by_name;
  for (const auto& [pid, name] : procs.names)
    if (names_.contains(ToLower(name))) by_name.insert(pid);
  for (const auto& [pid, others] : procs.others)
    for (const std::string& name : others)
      if (names_.contains(ToLower(name))) by_name.insert(pid);
  std::unordered_set<std::uint32_t> marks = by_name;
  if (!by_name.empty()) {
    for (const auto& [pid, name] : procs.names) {
      if (marks.contains(pid)) continue;
      auto up = procs.parents.find(pid);
      // With 100 picked, 200 its child and 300 the child of 200, pid 300 steps to 200, then 100,
      // and is marked. The step limit also ends loops left by reused parent pids.
      for (int step = 0; step < kParentSteps && up != procs.parents.end() && up->second != 0; ++step) {
        if (by_name.contains(up->second)) {
          marks.insert(pid);
          break;
        }
        up = procs.parents.find(up->second);
      }
    }
  }
  pids_ = std::move(marks);
  all_ = std::move(procs.names);
  at_ = t;
  have_list_ = true;
  logRunningLocked();
}

void SystemCore::logRunningLocked() {
  std::vector<std::string> names;
  for (std::uint32_t pid : pids_)
    if (auto it = all_.find(pid); it != all_.end()) names.push_back(it->second);
  // Sorted and without repeats, so set order or a second process of the same name causes no new
  // log line.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names == running_) return;
  running_ = names;
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += Cat(i ? " " : "", names[i]);
  text += "]";
  log_.Info("split tunnel: picked programs running", {{"names", text}});
}

void SystemCore::Adapter(std::uint32_t index, const IPAddr& src) {
  std::lock_guard lock(amu_);
  // Repeating the same values leaves the epoch alone; it moves only on a real change.
  if (index_ == index && src_addr_ == src) return;
  index_ = index;
  src_addr_ = src;
  epoch_.fetch_add(1, std::memory_order_acq_rel);
}

std::pair<std::uint32_t, IPAddr> SystemCore::AdapterNow() const {
  std::lock_guard lock(amu_);
  return {index_, src_addr_};
}

}  // namespace velmo::split
