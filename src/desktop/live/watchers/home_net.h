// The home network of a live session: the adapter that carries the session's
// direct traffic and its gateway, the check that compares the gateway's ping
// with the game's every 10 s, its warning and the page's view of the link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apitypes/report.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "desktop/live/adapters.h"
#include "desktop/live/stats.h"
#include "desktop/live/wifi_link.h"

namespace velmo::desktop {

// The session's home link.
struct HomeNet {
  IPAddr gw;         // invalid: the adapter has none, or no adapter was found
  std::string link;  // "ethernet", "wifi", "mobile", "other"; empty: no adapter
  std::uint64_t luid = 0;  // the system's id of the adapter; 0: none
  // The gateway has a private address; any other counts as the provider's.
  bool router() const { return gw.IsPrivate(); }
  friend bool operator==(const HomeNet&, const HomeNet&) = default;
};

// "ethernet", "wifi", "mobile" or "other".
std::string linkKind(std::uint32_t ifType);

// The home link of the local address src; empty when src is invalid, the
// list cannot be read or no adapter holds src.
HomeNet detectHome(NetAdapters& sys, const IPAddr& src);
// Same as NetAdapters::Bytes, with LUID 0 never asked.
std::optional<AdapterCounters> adapterBytes(NetAdapters& sys, std::uint64_t luid);

// Whether the home network is the likely cause of the game's spikes.
bool homeSpiky(const apitypes::PingStats& home, const apitypes::PingStats& game);

// The warning's text and note.
std::pair<std::string, std::string> homeWarning(const HomeNet& home, const apitypes::PingStats& h,
                                                const std::optional<WiFiLink>& wifi);

// The home part of a session's page view.
struct HomeView {
  std::string Link;
  bool Router = false;
  bool Silent = false;
  bool Spiky = false;
  double MedianMs = 0;  // summaries only
  double P95Ms = 0;
  std::string WiFi;
  bool GameMode = false;
  bool Priority = false;
  friend bool operator==(const HomeView&, const HomeView&) = default;
};

// The home fields of a live session, guarded by the session's mutex.
struct HomeState {
  HomeNet home;
  std::int64_t answered = 0;  // recorded seconds whose home ping answered in time
  bool silent = false;        // the gateway does not answer ping; never pinged again
  bool now = false;           // the latest check found the home network spiky
  std::int64_t spiky = 0;     // checks that found it spiky
  std::int64_t warnedMs = 0;  // Unix ms of the last warning; 0 before the first
};

// The view with the session's mutex held; none without a home adapter.
// wifi, gameMode and priority come from the session's Wi-Fi part.
std::optional<HomeView> homeView(const HomeState& s, const std::optional<WiFiLink>& wifi, bool gameMode,
                                 bool priority);

// The part of a check done under the session's mutex.
struct HomeStep {
  bool checked = false;  // false: no gateway, silent, or declared silent now
  bool silentNow = false;
  bool warn = false;
  apitypes::PingStats home, game;
};
inline constexpr std::size_t kHomeWindow = 30;
inline constexpr std::int64_t kHomeWarnEveryMs = 300'000;
// all: the session's samples.
HomeStep homeStepLocked(HomeState& s, std::span<const LiveSample> all, std::int64_t nowMs);

// What the check needs of its live session.
struct HomeHost {
  std::mutex* mu = nullptr;  // the session's mutex
  HomeState* state = nullptr;
  std::function<void()> refreshWiFi;                            // called without mu
  std::function<std::span<const LiveSample>()> samplesLocked;   // with mu held
  std::function<std::optional<WiFiLink>()> wifiLocked;          // with mu held
  // Adds a live event; takes the session's mutex itself.
  std::function<void(const std::string& kind, const std::string& text, const std::string& note)> event;
  Logger log;
};

// The check of the ping monitor, every 10 s; called without mu held.
void checkHome(const HomeHost& h, std::int64_t nowMs);

}  // namespace velmo::desktop

namespace velmo {
template <>
std::string ToJSON<desktop::HomeView>(const desktop::HomeView& v);
template <>
Result<desktop::HomeView> FromJSON<desktop::HomeView>(std::string_view text);
}  // namespace velmo
