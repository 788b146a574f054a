// Precedence for the game's traffic while a session runs: the program's own
// process raised for the session's length, the tunnel's own packets marked
// for the home router's fast queue (DSCP 46, 802.1p priority 6), and the
// Windows QoS policy that does the marking there.
//
// The mark has one home, wg::MarkGameSocket (wg/bind/bind_linux.h). A session's
// priority step first asks the tunnel to mark its own sockets
// (ConnSession::SetGamePriority, down to wg::Bind::SetGamePriority): the Linux
// bind marks its sockets and those it opens later, so other programs' direct
// flows never carry the mark. Only a bind that answers Errc::Unsupported (the
// Windows one) leaves it to the system's policy (WatchSystem::setPriority,
// live/plugs.h). On Windows the process level is the priority class, high and
// realtime both counting as high; there is no per-socket marking there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/core/sys.h"
#include "wg/bind/bind.h"

namespace velmo::desktop {

// ---- the Windows QoS policy ----

inline constexpr const char* kQoSPolicy = "Velmo game";

// s as the inside of a single-quoted PowerShell string: every character that
// PowerShell takes for a single quote (', U+2018, U+2019, U+201A, U+201B) is
// doubled.
std::string quotePowerShell(std::string_view s);
// The command that replaces the policy with one for exePath's UDP packets.
std::string qosSetCommand(std::string_view exePath);
// The command that removes the policy; it succeeds when there is none.
std::string qosClearCommand();

// Runs a policy command through the system's PowerShell within 20 s (and
// ctx).
Result<void> runPolicyCommand(System& sys, const Context& ctx, const std::string& command);
// Sets the policy through runPolicyCommand.
Result<void> setGamePriority(System& sys, const Context& ctx, const std::string& exePath);
// Removes what the packets' priority left on the system (the adapter's own):
// the QoS policy on Windows; on Linux nothing, since only the tunnel's own
// sockets are ever marked there and the marks end with them.
Result<void> clearGamePriority(System& sys, const Context& ctx);

// ---- the packets of the tunnel ----

inline constexpr int kGameDSCP = wg::kGameDSCP;
inline constexpr int kGamePriority8021 = wg::kGamePriority8021;

// Marks one socket of this system (a descriptor on Linux) as the tunnel's:
// DSCP 46 in its packets' traffic class and queue priority 6. Only the
// tunnel's own socket is marked; other programs' traffic is never touched.
// The session's tunnel marks its sockets itself (wg::Bind::SetGamePriority);
// this is the same marking for one descriptor.
Result<void> markGameSocket(int fd);

// ---- the process ----

// The process's scheduling priority, in the system's own levels.
class ProcessPriority {
 public:
  virtual ~ProcessPriority() = default;
  virtual Result<int> Current() = 0;
  // True when level is high already (or above).
  virtual bool High(int level) = 0;
  // The level a session raises the process to.
  virtual int HighLevel() = 0;
  virtual Result<void> Set(int level) = 0;
};

// This system's: the nice value of every thread of the process on Linux.
std::unique_ptr<ProcessPriority> NewProcessPriority();

struct Raised {
  std::function<void()> undo;  // always callable; does nothing when nothing changed
  std::optional<Error> error;
};
// Raises the process to the high level; the undo puts the old level back
// (p outlives the undo).
Raised raisePriority(ProcessPriority& p);

}  // namespace velmo::desktop
