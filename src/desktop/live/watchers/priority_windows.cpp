// Process and packet priority on Windows: the process's priority class, and
// no per-socket marking (Windows ignores a program's own IP_TOS; the QoS
// policy of priority.cpp marks the tunnel's packets instead).
#include <windows.h>

#include "base/strings.h"
#include "desktop/live/watchers/priority.h"

namespace velmo::desktop {

namespace {

Error classError(std::string_view what, DWORD err) {
  return Error(err == ERROR_ACCESS_DENIED ? Errc::Permission : Errc::IO, Cat(what, ": Windows error ", err));
}

class PriorityClass final : public ProcessPriority {
 public:
  Result<int> Current() override {
    DWORD c = ::GetPriorityClass(::GetCurrentProcess());
    if (c == 0) return Fail(classError("GetPriorityClass", ::GetLastError()));
    return static_cast<int>(c);
  }
  // Realtime is above high, though its value is not larger than every class
  // below it; compare by the classes themselves.
  bool High(int level) override { return level == HIGH_PRIORITY_CLASS || level == REALTIME_PRIORITY_CLASS; }
  int HighLevel() override { return HIGH_PRIORITY_CLASS; }
  Result<void> Set(int level) override {
    if (!::SetPriorityClass(::GetCurrentProcess(), static_cast<DWORD>(level)))
      return Fail(classError("SetPriorityClass", ::GetLastError()));
    return Ok();
  }
};

}  // namespace

std::unique_ptr<ProcessPriority> NewProcessPriority() { return std::make_unique<PriorityClass>(); }

Result<void> clearGamePriority(System& sys, const Context& ctx) { return runPolicyCommand(sys, ctx, qosClearCommand()); }

Result<void> markGameSocket(int) {
  return Fail(Errc::Unsupported, "Windows marks the tunnel's packets through the QoS policy, not on the socket");
}

}  // namespace velmo::desktop
