// Live learning: the servers the game uses outside the tunnel during a
// session are held out of it while the game keeps using them, so a running
// match keeps its path; servers the game's rules do not cover are reported
// to the service, at most once per /24 network every 600 s.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apitypes/connect.h"
#include "apitypes/learn.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "desktop/live/learn_state.h"
#include "learn/watch.h"

namespace velmo::desktop {

inline constexpr Duration kListenTrace = std::chrono::seconds(3);
inline constexpr Duration kPreListenLimit = std::chrono::seconds(8);
inline constexpr Duration kPreListenWait = std::chrono::seconds(5);
inline constexpr Duration kHeldFor = std::chrono::seconds(90);
inline constexpr std::int64_t kMinFlowPackets = 30;

// The servers of a trace that the game reaches outside the tunnel: their
// addresses (once each, first seen first) and one target per flow.
struct Outside {
  std::vector<IPAddr> addrs;
  std::vector<apitypes::LearnedTarget> targets;
  friend bool operator==(const Outside&, const Outside&) = default;
};
Outside outsideTunnel(const std::vector<learn::Found>& found, const std::function<bool(const IPAddr&)>& tunneled);

// Drops the held servers last seen more than 90 s before now; the rest.
std::vector<IPAddr> heldLocked(struct LearnState& s, MonoTime now);

// The titles of the report's event.
std::string foundText(const std::vector<apitypes::LearnedNet>& added);
std::string wholeFoundText(const std::vector<apitypes::LearnedNet>& added);

// A held server that the reply would have tunnelled (every one when whole).
std::optional<IPAddr> heldInTunnel(const std::vector<IPAddr>& held, bool whole, const std::vector<Prefix>& allowed);

// What live learning needs of its live session. *Locked functions are called
// with mu held, the others without it.
struct LearnHost {
  std::mutex* mu = nullptr;
  struct LearnState* state = nullptr;
  Clock* clock = nullptr;
  Logger log;
  std::string game;
  std::function<std::vector<std::string>()> procsLocked;
  std::function<bool()> wholeLocked;
  std::function<bool(const std::string&)> running;  // a process of the name runs
  std::function<Result<std::vector<learn::Found>>(const ContextPtr&, const std::string& name, Duration)> watch;
  std::function<bool(const IPAddr&)> tunneled;
  std::function<Result<bool>(const std::vector<IPAddr>&)> setHold;
  // The live learn request through the App (20 s, one re-registration).
  std::function<Result<apitypes::LearnResponse>(const ContextPtr&, const apitypes::LearnRequest&)> learn;
  std::function<void(const std::string& kind, const std::string& text, const std::string& note)> event;
  // Whole-game following's tick, which replaces listen while the game goes whole.
  std::function<void(const ContextPtr&)> follow;
};

class LiveLearn {
 public:
  explicit LiveLearn(LearnHost h) : h_(std::move(h)) {}

  // Before the connection session starts: the connection session's
  // once-only source of held addresses; empty when the game does not run.
  // The source refers to this object.
  std::function<std::vector<IPAddr>()> preListen();
  // One event when a held server would have gone through the reply's tunnel.
  void heldMatch(const apitypes::ConnectResponse& reply);
  // The adaptive loop's tick.
  void listen(const ContextPtr& ctx);
  void hold(MonoTime now);
  void report(const ContextPtr& ctx, const std::string& process, const std::vector<apitypes::LearnedTarget>& targets);

 private:
  LearnHost h_;
};

}  // namespace velmo::desktop
