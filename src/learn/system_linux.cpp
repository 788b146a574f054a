// The socket tables and process tree from /proc. Sockets are read per network
// namespace (through a process of each), so that the tables cover the whole
// computer as Windows' do; each socket's owner is the first process found
// holding it.
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "learn/system.h"

namespace velmo::learn {

namespace {

std::vector<std::uint32_t> Pids() {
  std::vector<std::uint32_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (auto v = ParseUint(e->d_name, UINT32_MAX)) out.push_back(static_cast<std::uint32_t>(*v));
  closedir(d);
  return out;
}

std::string Link(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Windows' numbering of the Linux TCP states.
std::uint32_t WindowsState(unsigned st) {
  static constexpr std::uint32_t kMap[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9};
  return st < std::size(kMap) ? kMap[st] : 0;
}

// "0100007F:1F90": the address as the kernel's 32-bit word in host order.
AddrPort HexEndpoint(std::string_view s) {
  auto colon = s.find(':');
  if (colon != 8) return {};
  std::uint32_t word = 0;
  std::uint16_t port = 0;
  for (char c : s.substr(0, 8)) word = word * 16 + static_cast<std::uint32_t>(std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  for (char c : s.substr(9)) port = static_cast<std::uint16_t>(port * 16 + (std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10));
  std::uint8_t b[4];
  std::memcpy(b, &word, 4);
  return AddrPort(IPAddr::V4Bytes(b), port);
}

struct SocketLine {
  AddrPort local, remote;
  unsigned state = 0;
  std::uint64_t inode = 0;
};

std::vector<SocketLine> ReadTable(const std::string& path) {
  std::vector<SocketLine> out;
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    auto v = Fields(line);
    if (v.size() < 10) continue;
    SocketLine s;
    s.local = HexEndpoint(v[1]);
    s.remote = HexEndpoint(v[2]);
    s.state = static_cast<unsigned>(std::strtoul(std::string(v[3]).c_str(), nullptr, 16));
    s.inode = ParseUint(v[9]).value_or(0);
    out.push_back(s);
  }
  return out;
}

// The tcp and udp tables of every network namespace (read through the first
// process met in each), and the owning process of every socket.
struct Snapshot {
  std::unordered_map<std::uint64_t, std::uint32_t> owner;  // socket inode -> pid
  std::vector<SocketLine> tcp, udp;

  std::uint32_t Owner(const SocketLine& s) const {
    auto it = owner.find(s.inode);
    return s.inode && it != owner.end() ? it->second : 0;
  }
};

// Socket inode -> owning pid, from the fd links of every process.
void ScanOwners(const std::vector<std::uint32_t>& pids, std::unordered_map<std::uint64_t, std::uint32_t>& owner) {
  owner.clear();
  std::string fds, l;
  for (std::uint32_t pid : pids) {
    fds = Cat("/proc/", pid, "/fd/");
    std::size_t dir_len = fds.size();
    DIR* d = opendir(fds.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      fds.resize(dir_len);
      fds += e->d_name;
      l = Link(fds);
      if (l.rfind("socket:[", 0) == 0)
        if (auto ino = ParseUint(std::string_view(l).substr(8, l.size() - 9))) owner.emplace(*ino, pid);
    }
    closedir(d);
  }
}

// Reading every process's fd links is the costly part, so the owners are
// kept between readings and read afresh only when a socket appears that they
// do not name.
Snapshot ReadSockets(std::unordered_map<std::uint64_t, std::uint32_t>& cache) {
  Snapshot snap;
  std::unordered_set<std::string> seen_ns;
  std::vector<std::uint32_t> pids = Pids();
  for (std::uint32_t pid : pids) {
    std::string base = Cat("/proc/", pid);
    std::string ns = Link(base + "/ns/net");
    if (ns.empty() || !seen_ns.insert(ns).second) continue;
    auto t = ReadTable(base + "/net/tcp");
    snap.tcp.insert(snap.tcp.end(), t.begin(), t.end());
    auto u = ReadTable(base + "/net/udp");
    snap.udp.insert(snap.udp.end(), u.begin(), u.end());
  }
  bool fresh = false;
  for (const auto* table : {&snap.tcp, &snap.udp})
    for (const auto& s : *table)
      if (s.inode && !cache.count(s.inode)) fresh = true;
  if (fresh) {
    std::unordered_map<std::uint64_t, std::uint32_t> all;
    ScanOwners(pids, all);
    // Only the sockets of the tables are kept; one that no process holds
    // is kept as owned by none, so that it starts no new scan.
    cache.clear();
    for (const auto* table : {&snap.tcp, &snap.udp})
      for (const auto& s : *table)
        if (s.inode) {
          auto it = all.find(s.inode);
          cache[s.inode] = it == all.end() ? 0 : it->second;
        }
  }
  snap.owner = cache;
  return snap;
}

std::vector<TCPRow> TCPRows(const Snapshot& s) {
  std::vector<TCPRow> out;
  out.reserve(s.tcp.size());
  for (const auto& t : s.tcp) out.push_back({WindowsState(t.state), t.local, t.remote, s.Owner(t)});
  return out;
}

std::vector<UDPRow> UDPRows(const Snapshot& s) {
  std::vector<UDPRow> out;
  out.reserve(s.udp.size());
  for (const auto& u : s.udp) {
    UDPRow r{u.local, {}, s.Owner(u)};
    if (u.remote.Port() != 0) r.Remote = u.remote;
    out.push_back(r);
  }
  return out;
}

}  // namespace

namespace {

class ProcSystem final : public System {
 public:
  std::vector<TCPRow> TCP() override {
    std::lock_guard l(mu_);
    return TCPRows(ReadSockets(owners_));
  }
  std::vector<UDPRow> UDP() override {
    std::lock_guard l(mu_);
    return UDPRows(ReadSockets(owners_));
  }
  void Tables(std::vector<TCPRow>& tcp, std::vector<UDPRow>& udp) override {
    std::lock_guard l(mu_);
    Snapshot s = ReadSockets(owners_);
    tcp = TCPRows(s);
    udp = UDPRows(s);
  }

  ProcessTree Tree() override {
    ProcessTree t;
    for (std::uint32_t pid : Pids()) {
      std::ifstream f(Cat("/proc/", pid, "/stat"));
      std::string stat;
      if (!std::getline(f, stat)) continue;
      // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
      auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      auto rest = Fields(std::string_view(stat).substr(close + 1));
      if (rest.size() < 2) continue;
      t.Names[pid] = stat.substr(open + 1, close - open - 1);
      t.Parents[pid] = static_cast<std::uint32_t>(ParseUint(rest[1], UINT32_MAX).value_or(0));
    }
    return t;
  }

  std::vector<IPAddr> LocalAddrs() override {
    std::vector<IPAddr> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !i->ifa_netmask) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        out.push_back(IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&a->sin_addr)));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &a->sin6_addr, 16);
        out.push_back(IPAddr::V6(b).Unmap());
      }
    }
    freeifaddrs(list);
    return out;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;  // kept between readings
};

}  // namespace

std::shared_ptr<System> NewSystem() { return std::make_shared<ProcSystem>(); }

}  // namespace velmo::learn
