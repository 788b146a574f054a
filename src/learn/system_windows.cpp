// The socket tables and process tree of the computer from the IP Helper and
// Toolhelp (procnet), and the interfaces' addresses from the IP Helper's
// adapter list (iphlpapi.dll, bound by name on first use).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "base/dll_windows.h"
#include "learn/system.h"
#include "procnet/procnet.h"

namespace velmo::learn {

namespace {

using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

// The lookup runs once, on the first call, and its result is kept, a null one too: a failed bind
// is not tried again for the life of the process.
GetAdaptersAddressesFn Adapters() {
  static const auto fn = win::Bind<GetAdaptersAddressesFn>(L"iphlpapi.dll", "GetAdaptersAddresses");
  return fn;
}

class WindowsSystem final : public System {
 public:
  std::vector<TCPRow> TCP() override { return procnet::TCPAllNamespaces(); }
  std::vector<UDPRow> UDP() override { return procnet::UDPAllNamespaces(); }

  ProcessTree Tree() override {
    procnet::Processes p = procnet::CommandTree();
    return ProcessTree{std::move(p.names), std::move(p.parents)};
  }

  // Returns an empty list on failure as well, so a caller cannot tell a failed query from a
  // computer without addresses.
  std::vector<IPAddr> LocalAddrs() override {
    std::vector<IPAddr> out;
    auto fn = Adapters();
    if (!fn) return out;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<std::uint8_t> buf(16 * 1024);
    for (int round = 0; round < 4; ++round) {
      // size goes in as the room there is and comes back as the room needed, so it is set anew
      // each round.
      ULONG size = static_cast<ULONG>(buf.size());
      ULONG rc = fn(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
      if (rc == ERROR_BUFFER_OVERFLOW) {
        // The extra 1024 bytes leave room for addresses added between two calls: a need of 20000
        // bytes gives a buffer of 21024.
        buf.assign(size + 1024, 0);
        continue;
      }
      if (rc != NO_ERROR) return out;
      // The entries and their links lie inside buf, so it must not be resized before the walk has
      // copied the addresses out.
      for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next)
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
          const sockaddr* sa = u->Address.lpSockaddr;
          if (!sa) continue;
          if (sa->sa_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            out.push_back(IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)));
          } else if (sa->sa_family == AF_INET6) {
            auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
            std::array<std::uint8_t, 16> b;
            std::memcpy(b.data(), &in->sin6_addr, 16);
            out.push_back(IPAddr::V6(b).Unmap());
          }
        }
      return out;
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<System> NewSystem() { return std::make_shared<WindowsSystem>(); }

}  // namespace velmo::learn
