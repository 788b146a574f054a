// The pieces of the live ping that need no socket of their own: where a
// region is pinged, one echo sender with its late replies, and the two sample
// histories of a session (the page's pending list and the full history).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/netaddr.h"
#include "desktop/live/stats.h"
#include "probe/prober.h"
#include "rules/game.h"

namespace velmo::desktop {

// The address of the region's first "icmp" probe target that parses.
std::optional<IPAddr> mainTarget(const rules::Game& g, std::string_view region);
// The region's first "udp-echo" probe target with an IPv4 address (not in
// IPv6 form) and a port other than 0.
std::optional<AddrPort> beaconOf(const rules::Game& g, std::string_view region);
// mainTarget with port 0, else beaconOf.
std::optional<AddrPort> liveTarget(const rules::Game& g, std::string_view region);
// The first region, in the rules' order, one of whose prefixes holds addr.
std::optional<std::string> regionOf(const rules::Game& g, const IPAddr& addr);

// Another target of the region that holds `target`, for a target that
// answers only directly; none when it would be the same address.
std::optional<AddrPort> standIn(const rules::Game& g, const IPAddr& target);

// A reply that came in while a later echo of the same sender was awaited.
struct LateReply {
  std::uint64_t seq = 0;
  double ms = 0;  // from its own sending
  friend bool operator==(const LateReply&, const LateReply&) = default;
};

// What the live ping measures with: a round trip per echo number and the
// replies that came late.
class LivePinger {
 public:
  virtual ~LivePinger() = default;
  virtual std::optional<double> ping(std::uint64_t seq) = 0;
  virtual std::vector<LateReply> takeLate() = 0;
};

// One echo sender: each ping waits up to 900 ms for its own reply and keeps
// the replies to earlier echoes (sent at most 3 s before the ping starts) as
// late replies. Not safe for concurrent use; one task pings with it.
class Pinger final : public LivePinger {
 public:
  static constexpr Duration kWait = std::chrono::milliseconds(900);
  static constexpr Duration kKeep = std::chrono::seconds(3);

  Pinger(std::unique_ptr<probe::Prober> p, Clock& clock) : p_(std::move(p)), clock_(&clock) {}
  ~Pinger() override { close(); }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // The round trip of echo seq in ms (whole microseconds / 1000), or nullopt.
  std::optional<double> ping(std::uint64_t seq) override;
  std::vector<LateReply> takeLate() override;
  void close();

 private:
  std::unique_ptr<probe::Prober> p_;
  Clock* clock_;
  std::map<std::uint64_t, MonoTime> sent_;
  std::vector<LateReply> late_;
};

// A missing pinger is allowed: no answer, no late replies.
inline std::optional<double> pingWith(LivePinger* p, std::uint64_t seq) {
  return p ? p->ping(seq) : std::nullopt;
}
inline std::vector<LateReply> lateOf(LivePinger* p) { return p ? p->takeLate() : std::vector<LateReply>{}; }

// The late replies whose echo came after the last tick that recorded nothing.
std::vector<LateReply> lateAfter(std::vector<LateReply> late, std::uint64_t lastUnrecorded);

// The samples of a session: `pending` for the page (at most the last 600,
// taken away at each poll) and `all`, the whole history. The owner guards it
// with the session's mutex.
class LiveHistory {
 public:
  static constexpr std::size_t kPendingMax = 600;

  struct Late {
    std::vector<LateReply> o, d, h;
  };

  // Appends the sample of echo seq to both lists, then writes the late
  // replies of earlier echoes into their samples of `all` (pending keeps only
  // what came in time). Every tick from those echoes on recorded one sample.
  void record(const LiveSample& s, std::uint64_t seq, const Late& late);
  std::vector<LiveSample> takePending();
  const std::vector<LiveSample>& all() const { return all_; }
  std::size_t pendingSize() const { return pending_.size(); }

 private:
  std::deque<LiveSample> pending_;
  std::vector<LiveSample> all_;
};

}  // namespace velmo::desktop
