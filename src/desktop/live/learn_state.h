// What live learning keeps of a live session, under the session's mutex,
// and shares with whole-game following: the held servers, the networks
// already reported (at most once per /24 every kReportEvery), and the name
// of the game's process that traces follow.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apitypes/learn.h"
#include "base/clock.h"
#include "base/netaddr.h"

namespace velmo::desktop {

inline constexpr Duration kReportEvery = std::chrono::seconds(600);

// The learning fields of a live session, guarded by the session's mutex.
// Named `struct LearnState` where used: the page operation LearnState(App&)
// (desktop/learn/learn.h) hides the type wherever both are declared.
struct LearnState {
  std::map<IPAddr, MonoTime> direct;    // held servers: when last seen used outside the tunnel
  std::map<Prefix, MonoTime> reported;  // /24 networks: when last chosen for a report
  bool listenOff = false;
  bool straight = false;  // the game was sent straight
};

// Keeps the targets whose /24 was not chosen within 600 s before now, and
// marks the networks of those kept.
std::vector<apitypes::LearnedTarget> reportRuleLocked(struct LearnState& s, const std::vector<apitypes::LearnedTarget>& targets,
                                                     MonoTime now);

// The first of the names with a running process; empty when none runs.
std::string tracedName(const std::vector<std::string>& procs, const std::function<bool(const std::string&)>& running);

}  // namespace velmo::desktop
