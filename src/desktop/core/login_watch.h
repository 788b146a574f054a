// The login manager's notices that the user's session ends, read from the
// system bus: the computer is about to shut down or restart ("shutdown"),
// or the session this process runs in has been removed ("sign-out"). Only
// the first notice is passed on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace velmo::desktop {

struct LoginWatchOptions {
  std::string bus;      // the bus's address; empty: the system bus
  std::string session;  // this process's session object; empty: asked of the login manager
};

class LoginWatch {
 public:
  virtual ~LoginWatch() = default;  // stops the watch; no callback runs after it
};

// Connects and subscribes before it returns; cb runs on the watch's own
// thread. Without a session of its own (the login manager knows none for
// this process), only the shutdown notice is watched. Errc::Unsupported when
// nothing listens at the bus's address (a system without a login manager).
Result<std::unique_ptr<LoginWatch>> WatchLogin(LoginWatchOptions o, std::function<void(const std::string& how)> cb);

}  // namespace velmo::desktop
