// The live ping monitor: once a second it pings the session's target through
// the tunnel and directly, and the home gateway, and records the second as one
// sample. It follows target changes, stops recording for a target that never
// answers or answers only directly (and then looks for a stand-in), and remakes
// the sockets of a UDP echo target every 10 pings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "desktop/live/ping.h"

namespace velmo::desktop {

// What the monitor needs of its live session. Each call takes the session's
// mutex itself, briefly; the monitor never holds it.
class MonitorSession {
 public:
  virtual ~MonitorSession() = default;
  // The current ping target (port 0: ICMP echo; invalid address: none).
  virtual AddrPort target() = 0;
  virtual void setTarget(AddrPort t) = 0;
  virtual bool homeSilent() = 0;
  // Appends the sample of echo seq and fills in the late replies; counts a
  // home answer that came in time.
  virtual void record(const LiveSample& s, std::uint64_t seq, const LiveHistory::Late& late, bool homeAnswered) = 0;
  // Another target of the same region for one that answers only directly.
  virtual std::optional<AddrPort> standIn(const IPAddr& target) = 0;
  // Whether the game's programs go through the tunnel whole, and then the
  // connection session's following of an address.
  virtual bool whole() = 0;
  virtual Result<void> follow(const IPAddr& addr) = 0;
  virtual void checkHome(std::int64_t nowMs) = 0;
};

struct MonitorOptions {
  Clock* clock = nullptr;
  Logger log;
  bool programs = false;  // the session of programs has no ping target of its own
  IPAddr src;             // direct pings go out from here; invalid: none
  // Tunnel pings go out from the adapter's own address, so that without the
  // adapter they fail instead of leaving directly; invalid: unbound.
  IPAddr tunnelSrc;
  IPAddr gateway;         // the home gateway; invalid: none
  std::string link;       // the home link's kind, for the log
  bool router = false;    // the gateway has a private address
  // A pinger of target and port (port 0: ICMP) from a source address
  // (invalid: unbound); none without an error for an invalid target.
  std::function<Result<std::unique_ptr<LivePinger>>(AddrPort target, IPAddr src)> livePinger;
  // An ICMP pinger of the home gateway from a source address.
  std::function<Result<std::unique_ptr<LivePinger>>(IPAddr target, IPAddr src)> homePinger;
};

class PingMonitor {
 public:
  static constexpr Duration kPeriod = std::chrono::seconds(1);
  static constexpr std::uint64_t kQuiet = 10;  // ticks, and sequences after a change
  static constexpr double kMinDirectMs = 2.0;

  PingMonitor(MonitorSession& s, MonitorOptions o);
  ~PingMonitor();
  PingMonitor(const PingMonitor&) = delete;
  PingMonitor& operator=(const PingMonitor&) = delete;

  // The home pinger and the "home network" line.
  void begin();
  // One second of the monitor.
  void tick();
  // Closes every pinger.
  void end();
  // begin, a tick every second until ctx is done, end.
  void run(const Context& ctx);

  // The last echo number used; readable from any thread.
  std::uint64_t seq() const { return seq_.load(); }

 private:
  void remake();

  MonitorSession& s_;
  MonitorOptions o_;
  std::unique_ptr<LivePinger> tunnel_, direct_, home_;
  AddrPort inUse_;
  std::atomic<std::uint64_t> seq_{0};
  std::uint64_t changedAt_ = 0;
  std::uint64_t lastUnrecorded_ = 0;
  std::uint64_t pings_ = 0;
  bool answered_ = false;
  std::uint64_t silent_ = 0;
  bool tunnelEver_ = false, directEver_ = false;
  bool replaceTried_ = false;
  bool noTargetLogged_ = false;
};

}  // namespace velmo::desktop
