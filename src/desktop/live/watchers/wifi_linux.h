// The nl80211 answers that the Linux WLAN service reads, parsed from the
// attribute bytes of one message (what follows its generic netlink header).
// Every attribute is checked for its type and length before it is read; an
// answer with a malformed attribute gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "desktop/live/watchers/wifi.h"

namespace velmo::desktop {

// One access point of the cached scan results.
struct HeardBSS {
  BSS bss;
  bool associated = false;  // the adapter is connected to it
};
std::optional<HeardBSS> parseScanAnswer(std::span<const std::uint8_t> attrs);

// The connected access point's station entry.
struct StationInfo {
  int signal = 0;  // dBm; 0 when not given
  std::uint32_t rxKbps = 0, txKbps = 0;
  std::uint32_t phy = 0;  // a DOT11_PHY_TYPE value; 0 when no rate is given
};
std::optional<StationInfo> parseStationAnswer(std::span<const std::uint8_t> attrs);

}  // namespace velmo::desktop
