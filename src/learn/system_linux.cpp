// The socket tables and process tree of the whole computer, from the process
// tables (every network namespace, as one Windows table covers the computer),
// and the interfaces' addresses.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/procfile_linux.h"
#include "learn/system.h"
#include "procnet/procnet.h"
#include "procnet/tables.h"

namespace velmo::learn {

namespace {

class ProcSystem final : public System {
 public:
  std::vector<TCPRow> TCP() override { return procnet::TCPAllNamespaces(); }
  std::vector<UDPRow> UDP() override { return procnet::UDPAllNamespaces(); }

  ProcessTree Tree() override {
    // Named as started: a game under a compatibility layer keeps its own
    // name there, where its image is the loader.
    procnet::Processes p = procnet::CommandTree();
    ProcessTree t{std::move(p.names), std::move(p.parents), {}};
    // A program that named its main thread is still known by its image and
    // by the name it was started under.
    for (const auto& [pid, name] : t.Names) {
      std::vector<std::string> others;
      auto add = [&](std::string_view path) {
        std::string_view base = procnet::BaseName(path);
        if (base.empty() || base == name || std::find(others.begin(), others.end(), base) != others.end()) return;
        others.emplace_back(base);
      };
      add(procnet::ImagePath(pid));
      char path[48];
      std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
      std::string cmdline = ReadProcFile(path, 64u << 10);
      add(std::string_view(cmdline).substr(0, cmdline.find('\0')));
      if (!others.empty()) t.Others[pid] = std::move(others);
    }
    return t;
  }

  // As the tree names it: the command name, a cut one completed.
  std::string NameOf(std::uint32_t pid) override {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
    std::string comm = ReadProcFile(path, 64u << 10);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.size() != 15) return comm;
    std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    return procnet::StartedName(comm, procnet::ImagePath(pid), ReadProcFile(path, 64u << 10));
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
};

}  // namespace

std::shared_ptr<System> NewSystem() { return std::make_shared<ProcSystem>(); }

}  // namespace velmo::learn
