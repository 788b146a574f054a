// The Linux trace source where the kernel trace cannot be loaded (see
// polltrace_linux.cpp): one send record per established TCP connection and
// connected UDP socket twice a second, without sizes (CountsBytes false, so
// Talkers answers Errc::Unsupported there), and says how often it polls
// (PollInterval), so a watch that needs more packets of a flow than that can
// give knows it at once.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "learn/system.h"
#include "learn/trace.h"

namespace velmo::learn {

struct PollOptions {
  std::string lock_dir;  // where the session names are locked; a default when empty
  Duration interval = std::chrono::milliseconds(500);
  std::shared_ptr<System> system;  // CurrentSystem() when none
};

std::shared_ptr<TraceSource> NewPollSource(PollOptions o);

}  // namespace velmo::learn
