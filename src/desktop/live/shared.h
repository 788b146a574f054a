// What the live session's files share: the env the App was given, the App's
// live slot and session, and the time a stop gets.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "desktop/core/app.h"
#include "desktop/live/live.h"
#include "library/unicode.h"

namespace velmo::desktop::live_detail {

// The whole teardown's time at a stop: the monitor's end, the disconnect
// and the restores share it.
inline constexpr Duration kStopFor = std::chrono::seconds(10);
// The least time a restore after the disconnect gets, however little of
// the stop's time is left.
inline constexpr Duration kRestoreFloor = std::chrono::seconds(1);
// How long a start or a stop waits for a session's end in progress.
inline constexpr Duration kEndWait = kStopFor + std::chrono::seconds(2);
// Events kept for the page's next poll; older ones go first.
inline constexpr std::size_t kMaxEvents = 200;

inline bool sameFold(std::string_view a, std::string_view b) { return library::equalFold(a, b); }

inline const LiveEnv& envOf(App& app) {
  static const LiveEnv none;
  return app.opts.env.live ? *app.opts.env.live : none;
}

// The App's live slot; App::mu held.
inline const std::shared_ptr<LiveSlot>& slotLocked(App& app) {
  if (!app.liveSlot) app.liveSlot = std::make_shared<LiveSlot>();
  return app.liveSlot;
}

// A start or a stop under way on its caller's thread, from its first step to
// its answer: the App's end waits until none is.
class LiveCall {
 public:
  explicit LiveCall(App& app) : app_(app) {
    std::lock_guard lk(app.mu);
    ++slotLocked(app)->calls;
  }
  ~LiveCall() {
    // Told under mu: once the App's end sees no call, this one no longer
    // touches the App.
    std::lock_guard lk(app_.mu);
    const auto& slot = slotLocked(app_);
    --slot->calls;
    slot->freed.notify_all();
  }
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;

 private:
  App& app_;
};

// The live session of the App, if the one running is ours; App::mu held.
inline std::shared_ptr<LiveRecord> liveLocked(App& app) { return std::dynamic_pointer_cast<LiveRecord>(app.live); }

inline std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace velmo::desktop::live_detail
