// The computer's network adapters as the session's watchers read them: the
// IPv4 adapters with their gateways and each adapter's byte counters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::desktop {

// IANA interface types that name a link kind.
inline constexpr std::uint32_t kIfEthernet = 6;
inline constexpr std::uint32_t kIfWiFi = 71;
inline constexpr std::uint32_t kIfMobile = 243;
inline constexpr std::uint32_t kIfMobileCDMA = 244;

// One adapter as the system lists it.
struct HomeAdapter {
  std::uint64_t luid = 0;
  std::uint32_t type = 1;          // IANA ifType
  std::vector<IPAddr> unicast;     // IPv4 addresses
  std::vector<IPAddr> gateways;    // in the system's order
};

// The octets an adapter received and sent so far.
struct AdapterCounters {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  friend bool operator==(const AdapterCounters&, const AdapterCounters&) = default;
};

// What the home link takes from the system.
class NetAdapters {
 public:
  virtual ~NetAdapters() = default;
  // The IPv4 adapters with their gateways, in the system's order.
  virtual Result<std::vector<HomeAdapter>> List() = 0;
  // The adapter's counters; none for LUID 0 or when the row cannot be read.
  virtual std::optional<AdapterCounters> Bytes(std::uint64_t luid) = 0;
};

// This system's adapters (rtnetlink on Linux: LUID is the interface index).
std::unique_ptr<NetAdapters> NewNetAdapters();

}  // namespace velmo::desktop
