// The line watch of a live session: every kLinePeriod the home adapter's
// traffic less the tunnel's, the busy rule, and, when the line stays busy
// while the game's ping spikes, a warning that names the programs behind the
// traffic, at most every kLineWarnEvery.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/live/adapters.h"
#include "desktop/live/stats.h"
#include "desktop/live/wifi_link.h"
#include "learn/programs.h"
#include "transport/wireguard.h"

namespace velmo::desktop {

// The line as the page sees it.
struct LineView {
  double DownMbps = 0;  // other traffic received, one decimal
  double UpMbps = 0;
  bool Busy = false;
  std::vector<std::string> Apps;  // named by the latest warning that named any
  bool Slowed = false;            // filled when the view is copied for the page
  friend bool operator==(const LineView&, const LineView&) = default;
};

// The line fields of a live session, guarded by the session's mutex.
struct LineState {
  LineView line;
  double bgMaxDown = 0, bgMaxUp = 0;  // Mbit/s, unrounded
  std::int64_t bgBusyS = 0;
  std::vector<std::string> bgApps;  // first named first, at most 5
  std::optional<MonoTime> bgWarned;
};

inline constexpr Duration kLinePeriod = std::chrono::seconds(2);
inline constexpr Duration kLineWarnEvery = std::chrono::seconds(300);
inline constexpr Duration kTalkersWindow = std::chrono::seconds(3);
inline constexpr Duration kTalkersLimit = std::chrono::seconds(8);
inline constexpr std::size_t kLineSpikeWindow = 20;
inline constexpr std::size_t kMaxLineApps = 5;
inline constexpr std::uint64_t kTalkerMinBytes = 100'000;

// Other traffic in one direction, Mbit/s: the adapter's bytes since the
// previous reading less the tunnel's; 0 when negative, when seconds is not
// above 0, or when either counter fell.
double mbps(std::uint64_t adapterPrev, std::uint64_t adapterNow, std::uint64_t tunnelPrev, std::uint64_t tunnelNow,
            double seconds);

// The line is busy: 5 down or 2 up, or 1 down or 0.5 up while the home
// network spikes.
bool lineBusy(double down, double up, bool homeNow);

// The one or two programs to name: none when the busiest moved less than
// 100,000 bytes; the second too when three times its bytes reach the first's.
std::vector<std::string> topTalkers(const std::vector<learn::Talker>& list);

// The game's ping through the tunnel spikes over the last n samples.
bool gameSpiky(std::span<const LiveSample> all, std::size_t n);

// The warning's title and note.
std::pair<std::string, std::string> lineWarning(const std::vector<learn::Talker>& list, bool slowed,
                                                const std::optional<WiFiLink>& wifi, double down, double up);

// The file name of this program's executable; "Velmo.exe" when unknown.
std::string selfExe();
// The full path of this program's executable; selfExe() when unknown.
std::string exePath();

// What the watch needs of its live session. Functions named *Locked are
// called with mu held; the others without it.
struct LineHost {
  std::mutex* mu = nullptr;
  LineState* state = nullptr;
  Clock* clock = nullptr;
  Logger log;
  std::function<std::uint64_t()> luidLocked;  // the home adapter's; 0: none
  std::function<bool()> homeNowLocked;
  std::function<std::span<const LiveSample>()> samplesLocked;
  std::function<std::optional<WiFiLink>()> wifiLocked;
  std::function<bool()> slowedLocked;                   // updates are throttled
  std::function<std::vector<std::string>()> procsLocked;  // the game's process names
  std::function<std::optional<AdapterCounters>(std::uint64_t luid)> adapterBytes;
  std::function<Result<transport::Stats>()> tunnelStats;
  std::function<Result<std::pair<std::vector<learn::Talker>, Error>>(const ContextPtr&, Duration,
                                                                      const std::vector<std::string>&)>
      talkers;
  std::function<void(const std::string& kind, const std::string& text, const std::string& note)> event;
};

class LineWatch {
 public:
  explicit LineWatch(LineHost h) : h_(std::move(h)) {}
  // The first readings; false when the adapter's counters cannot be read
  // (the session then has no line watch).
  bool begin();
  // One reading; a warning when due (its talkers measured on ctx).
  void tick(const ContextPtr& ctx);
  // begin, then a tick every 2 s until ctx ends.
  void run(const ContextPtr& ctx);

 private:
  LineHost h_;
  std::uint64_t luid_ = 0;
  AdapterCounters adapter_;
  transport::Stats tunnel_;
  MonoTime at_{};
  int busyRun_ = 0;
};

}  // namespace velmo::desktop

namespace velmo {
template <>
std::string ToJSON<desktop::LineView>(const desktop::LineView& v);
}  // namespace velmo
