/*
 * Picks out the busy UDP destinations and writes them with the device's counters as a single log
 * line.
 */
#include "desktop/live/split.h"

#include <algorithm>

#include "base/strings.h"

namespace velmo::desktop {

std::vector<std::string> busyUDP(const std::map<AddrPort, split::UDPCount>& picked) {
  std::vector<std::string> out;
  for (const auto& [at, n] : picked)
    if (n.Sent >= kSplitBusySent) out.push_back(Cat(at.ToString(), " ", n.Sent, ">", n.Got));
  std::sort(out.begin(), out.end());
  if (out.size() > kSplitServersShown) out.resize(kSplitServersShown);
  return out;
}

void logSplitLine(const Logger& log, const split::Stats& s, const std::map<AddrPort, split::UDPCount>& picked) {
  std::string servers;
  // With no busy destination the string stays empty and the field reads "[]".
  for (const auto& t : busyUDP(picked)) servers += (servers.empty() ? "" : " ") + t;
  log.Info("split tunnel", {{"tunnel_flows", s.TunnelFlows},
                            {"direct_flows", s.DirectFlows},
                            {"unowned", s.Unowned},
                            {"tunnel_packets", s.TunnelPackets},
                            {"direct_packets", s.DirectPackets},
                            {"dropped", s.Dropped},
                            {"udp_servers", Cat("[", servers, "]")}});
}

}  // namespace velmo::desktop
