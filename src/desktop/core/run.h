// The run mark: running.json in the log folder tells the next start how this
// run ended (closed, ended with the user's session, killed, crashed).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "desktop/core/sys.h"

namespace velmo::desktop {

struct RunMark {
  std::int64_t PID = 0;
  std::string Version;
  WallTime Started{};
  WallTime Alive{};
  std::string Game;
  std::int64_t CrashSize = 0;
  std::string Ended;  // "shutdown" or "sign-out"
};

// How the previous run ended.
struct LastExitView {
  std::string Kind;  // "crash", "restart" or "killed"
  std::int64_t At = 0;
  std::int64_t Started = 0;
  std::string Version;
  std::string Game;
  std::string How;
  std::string Crash;
  friend bool operator==(const LastExitView&, const LastExitView&) = default;
};
std::string EncodeLastExit(const LastExitView& v);

inline constexpr std::size_t kCrashTextLimit = 16 * 1024;
inline constexpr std::uint64_t kCrashRotateAt = 1024 * 1024;

// RFC 3339 in UTC with the fraction's trailing zeros dropped, and back.
std::string FormatMarkTime(WallTime t);
std::optional<WallTime> ParseMarkTime(const std::string& s);

std::string EncodeMark(const RunMark& m);
// The mark at path when it reads, decodes and has a pid other than 0.
std::optional<RunMark> ReadMark(const std::string& path);

// The verdict on a previous run from its mark, the crash file and the time the
// computer started.
LastExitView EndOf(const std::string& crash_path, WallTime booted, const RunMark& m);

// The first line of a crash text and the first later line naming our own code.
std::string CrashReason(const std::string& text);

// Sends the runtime's fatal failures to a file (the crash capture).
using CrashHandOver = std::function<Result<void>(const std::string& path)>;

class RunWatch {
 public:
  // Starts the watch in folder (see the .cpp for the steps).
  static std::unique_ptr<RunWatch> Start(const std::string& folder, const std::string& version, const Logger& log,
                                         System& sys, Clock& clock, const CrashHandOver& capture);

  // Rewrites the mark with the game now played; the App's alive task calls it
  // every Env::aliveEvery.
  void Alive(const std::string& game);
  void EndedWithSession(const std::string& how);
  // Removes the mark; the watch does nothing after.
  void End();

  const std::optional<LastExitView>& Previous() const { return prev_; }
  bool Off() const;
  const std::string& MarkPath() const { return path_; }

 private:
  RunWatch(std::string path, Clock& clock) : path_(std::move(path)), clock_(clock) {}
  void save();

  const std::string path_;
  Clock& clock_;
  mutable std::mutex mu_;
  RunMark mark_;
  std::optional<LastExitView> prev_;
  bool off_ = true;
};

}  // namespace velmo::desktop
