// The Wi-Fi part of a live session: the link read at the start and kept
// fresh, its worst values, the game mode and the packet-priority policy for
// the session's length, all given back at the stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apitypes/report.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/live/watchers/wifi.h"

namespace velmo::desktop {

// What the Wi-Fi part takes from the App and the session.
struct WiFiEnv {
  std::shared_ptr<WLAN> wlan;
  Logger log;
  // The user's Wi-Fi game setting (read under App::mu).
  std::function<bool()> gameSetting;
  // The state's priority key: set and saved / read / cleared and saved (under App::mu).
  std::function<void()> markPriority;
  std::function<bool()> priorityMarked;
  std::function<void()> unmarkPriority;
  // The packet-priority policy: set for the program's own packets / removed.
  // setPriority (and markPriority before it) may outlive a stop that gave up
  // waiting: they capture what they use by value or shared pointer, never
  // the session.
  std::function<Result<void>()> setPriority;
  std::function<Result<void>(const Context&)> clearPriority;
  // Adds a session event (kind "good", "info", "warn"); takes the session's mutex itself.
  std::function<void(const std::string& kind, const std::string& text, const std::string& note)> event;
};

class WiFiSession {
 public:
  // mu: the session's mutex, which guards the reading, the worst values, the
  // game mode's undo and the priority flag.
  WiFiSession(std::mutex& mu, WiFiEnv env) : mu_(mu), env_(std::move(env)) {}
  // Waits for the priority step unless a stop gave up on it; that step then
  // ends on its own without touching the session.
  ~WiFiSession();
  WiFiSession(const WiFiSession&) = delete;
  WiFiSession& operator=(const WiFiSession&) = delete;

  // The session start (once), once the home adapter is known: reads the link, and
  // with the setting on switches the game mode on and starts the priority
  // step without waiting for it (the state's key set and saved before the
  // policy, a "good" event after it).
  void start(bool homeIsWiFi, std::uint64_t adapter, bool priorityAllowed);
  // A fresh reading; the old one stays when it fails.
  void refresh();
  // Gives everything back. Waits for the priority step at most until ctx
  // ends; a policy still being set then is left to the next removal (the
  // state's key stays set).
  void stop(const Context& ctx);

  // With mu held: the latest reading, and the match report's part.
  std::optional<WiFiLink> linkLocked() const { return wifi_; }
  // With mu held: the worst values seen, none without a reading.
  std::optional<WiFiLink> worstLocked() const { return wifi_ ? std::optional<WiFiLink>(worst_) : std::nullopt; }
  std::optional<apitypes::WiFiReport> reportLocked() const;

 private:
  // The priority step's progress, shared with its thread.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool done = true;
    bool finishing = false;  // past the policy, writing its outcome to the session
    bool abandoned = false;  // a stop gave up waiting: the session may be gone
  };
  struct Step {
    std::shared_ptr<Gate> gate;
    std::function<void()> mark;
    std::function<Result<void>()> setPriority;
    Logger log;
    bool allowed = false;
    bool scansOff = false;
  };
  void priorityStep(const Step& st);

  std::mutex& mu_;
  WiFiEnv env_;
  std::uint64_t adapter_ = 0;
  std::optional<WiFiLink> wifi_;
  WiFiLink worst_;
  std::function<void()> mode_;
  bool priority_ = false;

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread task_;
};

}  // namespace velmo::desktop
