// The home adapter on Windows: the IPv4 adapters with their gateways from
// GetAdaptersAddresses, and an adapter's byte counters from its GetIfEntry2
// row; both bound by name from iphlpapi.dll.
#include "desktop/live/adapters_windows.h"

#include <netioapi.h>

#include <cstring>

#include "base/dll_windows.h"

namespace velmo::desktop {
namespace {

IPAddr AddrOf(const SOCKET_ADDRESS& sa) {
  // An entry without a socket address becomes a default IPAddr, which AdaptersOf drops because it
  // is neither IPv4 nor valid.
  if (!sa.lpSockaddr) return {};
  // The length is checked before the cast, so a record too short for its family is never read as a
  // full sockaddr_in; it falls through to the empty result at the end.
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
    return IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
  }
  if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IPAddr::V6(b);
  }
  return {};
}

using GetAdaptersFn = ULONG(WINAPI*)(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES list, PULONG size);
using GetIfEntry2Fn = DWORD(WINAPI*)(PMIB_IF_ROW2 row);

class WindowsAdapters final : public NetAdapters {
 public:
  Result<std::vector<HomeAdapter>> List() override {
    // The static is bound once, on the first call, and kept for the life of the process, a failed
    // lookup included: later calls then return the same Unsupported error without looking again.
    static const auto get = velmo::win::Bind<GetAdaptersFn>(L"iphlpapi.dll", "GetAdaptersAddresses");
    if (!get) return Fail(Errc::Unsupported, "adapters: iphlpapi.dll: GetAdaptersAddresses not found");
    constexpr ULONG kFlags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_DNS_SERVER;
    // The list may grow between the size query and the read.
    ULONG size = 16 * 1024;
    std::vector<std::uint64_t> buf;  // 8-byte aligned, as the records need
    for (int round = 0; round < 4; ++round) {
      // Dividing and adding one rounds up, so the buffer is never smaller than the size announced:
      // 16384 bytes give 2049 words, or 16392 bytes.
      buf.assign(size / sizeof(std::uint64_t) + 1, 0);
      auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
      // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, and the next round
      // allocates that much.
      ULONG rc = get(AF_INET, kFlags, nullptr, list, &size);
      // AdaptersOf copies what it needs into its own records, so nothing returned points into buf,
      // which dies with this call.
      if (rc == ERROR_SUCCESS) return AdaptersOf(list);
      // A computer with no matching addresses is an empty list, not a failure.
      if (rc == ERROR_NO_DATA) return std::vector<HomeAdapter>{};
      if (rc != ERROR_BUFFER_OVERFLOW)
        return Fail(velmo::win::SystemError(velmo::win::ErrcOf(rc), "adapters: GetAdaptersAddresses", rc));
    }
    return Fail(Errc::IO, "adapters: GetAdaptersAddresses: the list kept growing");
  }

  std::optional<AdapterCounters> Bytes(std::uint64_t luid) override {
    static const auto get = velmo::win::Bind<GetIfEntry2Fn>(L"iphlpapi.dll", "GetIfEntry2");
    if (luid == 0 || !get) return std::nullopt;
    // GetIfEntry2 finds the row by LUID when that is set, so the other fields can stay zero.
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    if (get(&row) != NO_ERROR) return std::nullopt;
    return AdapterCounters{row.InOctets, row.OutOctets};
  }
};

}  // namespace

std::vector<HomeAdapter> AdaptersOf(const IP_ADAPTER_ADDRESSES* list) {
  std::vector<HomeAdapter> out;
  // A null list gives an empty vector. Adapters without addresses or gateways still get a record.
  for (const IP_ADAPTER_ADDRESSES* a = list; a; a = a->Next) {
    HomeAdapter h;
    h.luid = a->Luid.Value;
    h.type = a->IfType;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next)
      if (IPAddr ip = AddrOf(u->Address); ip.Is4()) h.unicast.push_back(ip);
    // Unlike the unicast addresses, gateways of either family are kept; an all-zero address names
    // no gateway and is dropped.
    for (const IP_ADAPTER_GATEWAY_ADDRESS_LH* g = a->FirstGatewayAddress; g; g = g->Next)
      if (IPAddr ip = AddrOf(g->Address); ip.IsValid() && !ip.IsUnspecified()) h.gateways.push_back(ip);
    out.push_back(std::move(h));
  }
  return out;
}

std::unique_ptr<NetAdapters> NewNetAdapters() { return std::make_unique<WindowsAdapters>(); }

}  // namespace velmo::desktop
