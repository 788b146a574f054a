// The plugs of the watchers that start after a live session's connect: what
// they take from the computer (WatchSystem) and the members and tasks of the
// session's environment they set. The home link's and the Wi-Fi part's plugs
// are in plugs_home_wifi.cpp; live learning's, adaptive routing's and the line
// watch's in plugs.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "desktop/live/watchers/home_net.h"
#include "desktop/live/live.h"
#include "desktop/live/watchers/wifi.h"
#include "learn/programs.h"
#include "learn/watch.h"

namespace velmo::desktop {

// The session's home link as the adapter list shows it.
HomeLink homeLinkOf(NetAdapters& sys, const IPAddr& src);

// What the watchers take from the computer; unset: this computer's.
struct WatchSystem {
  std::function<std::unique_ptr<NetAdapters>()> adapters;
  std::function<std::shared_ptr<WLAN>()> wlan;
  // Sets and removes the packets' priority policy for this program; set only
  // where the session's tunnel cannot mark its own packets.
  std::function<Result<void>(App&)> setPriority;
  std::function<Result<void>(App&, const Context&)> clearPriority;
  // Traces a process's flows for a while, and whether a process of the name runs.
  std::function<Result<std::vector<learn::Found>>(const ContextPtr&, const std::string& name, Duration)> watch;
  std::function<bool(const std::string& name)> running;
  // The processes of the names and their descendants.
  std::function<std::set<std::uint32_t>(const std::vector<std::string>&)> pids;
  // The programs that moved the most bytes over a window, without those excluded.
  std::function<Result<std::pair<std::vector<learn::Talker>, Error>>(const ContextPtr&, Duration,
                                                                      const std::vector<std::string>&)>
      talkers;
};

// Sets the watcher members of env that are still unset: detectHome,
// checkHome, homeViewLocked, startWiFi, stopWiFi, preListen and heldMatch;
// adds the Wi-Fi part of the match report. preListen also makes the
// session's live learning, whose tick (and whole-game following) the
// adaptive loop runs. The Wi-Fi part (one WiFiSession per session) starts
// once the home link is known and stops at the stop; the packets' priority is
// the tunnel's own mark where its bind makes one, else the policy
// (WatchSystem::setPriority); either is noted in the state's priority key.
void plugWatchers(LiveEnv& env, WatchSystem sys = {});

// Adds adaptive routing's tracker (every kTrackPeriod, which also steps the
// transit lock) and loop (every kAdaptPeriod: live learning's tick, and every
// third tick the route refresh with newer rules) to env's tasks; one AdaptiveRouting per
// session, kept in LiveRecord::adaptive.
void plugAdaptive(LiveEnv& env);

// Adds the line watch (every kLinePeriod) to env's tasks once the home
// adapter's counters can be read, sets lineViewLocked and adds the other
// traffic's part of the match report.
void plugLine(LiveEnv& env, WatchSystem sys = {});

// plugWatchers' part for the home link and the Wi-Fi part: detectHome,
// checkHome, homeViewLocked, startWiFi and stopWiFi, and the Wi-Fi part of
// the match report.
void plugHomeWiFi(LiveEnv& env, const WatchSystem& sys);

// The session's Wi-Fi link while its Wi-Fi part runs; s.mu held.
std::optional<WiFiLink> wifiOfLocked(const LiveRecord& s);

// The session's adaptive routing, made on first use.
std::shared_ptr<AdaptiveRouting> adaptiveOf(LiveRecord& s);

}  // namespace velmo::desktop
