// The App that the window binds, as the start-up sees it: built by NewApp
// after the lock, giving the page its operations and the picture handler,
// taking the window's control at start and shutting down once at the end.
// NewApp builds the desktop App over the per-user folder, with the main
// screen's hooks and its way to the live session, the live session's
// watchers (plugWatchers, plugAdaptive, plugLine), the game-settings hooks
// (applyGameHint, restoreGameHints) and clearGamePriority plugged in.
// It binds desktop::Operations as the window's operations, the App's
// IconHandler as the "/icons/" handler (its headers, the picture's
// Cache-Control among them, go with the response), the App's logger as the
// program's, and the window's Quit, Browse and PickDir at the start hook.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "shell/shell.h"

namespace velmo::startup {

// The per-user folder (the desktop App's, see desktop::DefaultPaths).
struct Paths {
  std::string dir;
};
Paths DefaultPaths();

struct AppOptions {
  std::string apiURL;
  std::string version;
  Paths paths;
  bool debug = false;
  std::string mode;  // "app" or "install"
};

class AppHost {
 public:
  virtual ~AppHost() = default;
  virtual std::vector<shell::Operation> Operations() = 0;
  virtual shell::Handler Icons() = 0;
  // The window's start hook: keeps quit, browse and the folder picker.
  virtual void OnStart(shell::Control& c) = 0;
  // Once, when the window has closed or the start-up gives up.
  virtual void Shutdown() = 0;
  virtual const Logger& Log() const = 0;
};

Result<std::unique_ptr<AppHost>> NewApp(const AppOptions& opts);

}  // namespace velmo::startup
