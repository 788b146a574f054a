// The minute line of a split session's device: its flow and packet counters
// and the picked programs' busy UDP destinations.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/netaddr.h"
#include "split/device.h"

namespace velmo::desktop {

inline constexpr std::uint64_t kSplitBusySent = 100;
inline constexpr std::size_t kSplitServersShown = 8;

// "address:port sent>got" of each destination with at least 100 packets
// sent, in text order, at most 8.
std::vector<std::string> busyUDP(const std::map<AddrPort, split::UDPCount>& picked);

// Writes "split tunnel" at info level.
void logSplitLine(const Logger& log, const split::Stats& s, const std::map<AddrPort, split::UDPCount>& picked);

}  // namespace velmo::desktop
