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
#include "desktop/wifi.h"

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
  // Waits for the priority step (bounded by the policy's own time-out).
  ~WiFiSession();
  WiFiSession(const WiFiSession&) = delete;
  WiFiSession& operator=(const WiFiSession&) = delete;

  // The session start, once the home adapter is known: reads the link, and
  // with the setting on switches the game mode on and starts the priority
  // step without waiting for it.
  void start(bool homeIsWiFi, std::uint64_t adapter, bool priorityAllowed);
  // A fresh reading; the old one stays when it fails.
  void refresh();
  // Gives everything back. Waits for the priority step at most until ctx
  // ends; a policy still being set then is left to the next removal (the
  // state's key stays set).
  void stop(const Context& ctx);

  // With mu held: the latest reading, and the match report's part.
  std::optional<WiFiLink> linkLocked() const { return wifi_; }
  std::optional<apitypes::WiFiReport> reportLocked() const;

 private:
  void priorityStep(bool allowed, bool scansOff);
  void finishStep();

  std::mutex& mu_;
  WiFiEnv env_;
  std::uint64_t adapter_ = 0;
  std::optional<WiFiLink> wifi_;
  WiFiLink worst_;
  std::function<void()> mode_;
  bool priority_ = false;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = true;
  std::thread task_;
};

}  // namespace velmo::desktop
