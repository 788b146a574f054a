// The socket tables and process tree of the whole computer, from the process
// tables (every network namespace, as one Windows table covers the computer),
// and the interfaces' addresses.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "learn/system.h"
#include "procnet/procnet.h"

namespace velmo::learn {

namespace {

class ProcSystem final : public System {
 public:
  std::vector<TCPRow> TCP() override { return procnet::TCPAllNamespaces(); }
  std::vector<UDPRow> UDP() override { return procnet::UDPAllNamespaces(); }
  // Only these processes' descriptors and namespaces are read, not every
  // process's (the watch asks each second).
  std::vector<TCPRow> TCPHeldBy(const std::vector<std::uint32_t>& pids) override { return procnet::TCPHeldBy(pids); }

  // Named as started: a game under a compatibility layer keeps its own
  // name there, where its image is the loader; a program that named its
  // main thread is still known by its image and by the name it was started
  // under.
  ProcessTree Tree() override {
    procnet::Processes p = procnet::CommandTree();
    return ProcessTree{std::move(p.names), std::move(p.parents), std::move(p.others)};
  }

  std::vector<std::string> NamesOf(std::uint32_t pid) override { return procnet::CommandNames(pid); }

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
