// The single-instance lock of the application window: the first launch holds
// it and listens for later launches; a later launch asks the first to show
// itself and goes away, or, when the first answers that it is closing, waits
// for it to end and then takes the lock itself. On Linux the lock is "<id>.lock" (flock) beside
// "<id>.sock" (a Unix socket on which the holder hears "show"); on Windows a
// named mutex of the logon session ("Local\" + the id + a hash of the folder,
// case and separators folded) beside a named pipe (first instance of a name
// with a random part, told in a section of the session beside the mutex; no
// remote clients; this user's and the administrators' alone) on which the
// holder hears "show" and answers "ok" (or "closing"). A pipe that this
// program's own file does not serve is not believed: a log line, and the
// launch ends as when the running window is not reached.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace velmo::shell {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock named id in dir (created when missing). The holder's onShow
// runs on a thread of the lock's own each time a later launch knocks; it must
// return promptly, false when the holder is closing and will show no window.
// When another process holds the lock, it is asked to show itself and the
// result is nullptr: the caller should end. When it answers that it is
// closing, the lock is waited for (at most kWaitForClosing) and taken. An error means
// that no lock is held and none can be (on Linux a folder, a file that is
// no regular file or one with a second name at the lock's path, or a link on
// the way to dir, which is walked as base/heldir_linux.h says; a link at the
// lock's path is replaced): the caller must not open a second window on the
// same files.
Result<std::unique_ptr<InstanceLock>> TakeInstanceLock(const std::string& dir, const std::string& id,
                                                      std::function<bool()> onShow, Logger log = {});

// How long a launch waits for a closing holder to let the lock go; then it
// ends as when the holder showed itself.
inline constexpr std::chrono::seconds kWaitForClosing{60};

}  // namespace velmo::shell
