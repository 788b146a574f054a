/*
 * Builds and runs the PowerShell commands for the QoS policy, and raises the process's priority
 * with a way back. Setting the policy goes from the quoted program path to one command line and
 * then through a runner with a time limit. The priority part works on any ProcessPriority and
 * keeps no state beyond the undo it returns.
 */
#include "desktop/live/watchers/priority.h"

#include <chrono>

#include "base/strings.h"

namespace velmo::desktop {

namespace {

constexpr auto kPolicyTimeout = std::chrono::seconds(20);

// The UTF-8 forms of the characters PowerShell reads as a single quote.
const std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

}  // namespace

Result<void> runPolicyCommand(System& sys, const Context& parent, const std::string& command) {
  // Needs a parent owned by a shared_ptr; for any other, shared_from_this throws
  // std::bad_weak_ptr.
  auto self = std::const_pointer_cast<Context>(parent.shared_from_this());
  auto [ctx, cancel] = Context::WithTimeout(self, kPolicyTimeout);
  auto r = sys.PowerShell(*ctx, command);
  cancel();
  return r;
}

std::string quotePowerShell(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // Steps over a whole quote character or a single byte. Other multi-byte characters are copied
  // byte by byte, and no quote can match inside one, because UTF-8 lead bytes differ from
  // continuation bytes.
  for (std::size_t i = 0; i < s.size();) {
    bool quote = false;
    for (auto q : kQuotes) {
      if (s.substr(i).starts_with(q)) {
        out.append(q);
        out.append(q);
        i += q.size();
        quote = true;
        break;
      }
    }
    if (!quote) out.push_back(s[i++]);
  }
  return out;
}

std::string qosClearCommand() {
  return Cat("Remove-NetQosPolicy -Name '", kQoSPolicy,
             "' -PolicyStore ActiveStore -Confirm:$false -ErrorAction SilentlyContinue");
}

std::string qosSetCommand(std::string_view exePath) {
  return Cat(qosClearCommand(), ";New-NetQosPolicy -Name '", kQoSPolicy,
             "' -PolicyStore ActiveStore -AppPathNameMatchCondition '", quotePowerShell(exePath), "'",
             " -IPProtocolMatchCondition UDP -DSCPAction ", kGameDSCP, " -PriorityValue8021Action ",
             kGamePriority8021, " -NetworkProfile All -ErrorAction Stop | Out-Null");
}

Result<void> setGamePriority(System& sys, const Context& ctx, const std::string& exePath) {
  return runPolicyCommand(sys, ctx, qosSetCommand(exePath));
}

Raised raisePriority(ProcessPriority& p) {
  Raised out{[] {}, std::nullopt};
  auto was = p.Current();
  if (!was) {
    out.error = was.error();
    return out;
  }
  // At a high level already, the undo stays the empty one, so a realtime process is neither
  // lowered now nor changed later.
  if (p.High(*was)) return out;
  if (auto r = p.Set(p.HighLevel()); !r) {
    out.error = r.error();
    return out;
  }
  // Copied into the undo, which runs after this function has returned.
  int level = *was;
  ProcessPriority* pp = &p;
  out.undo = [pp, level] { (void)pp->Set(level); };
  return out;
}

}  // namespace velmo::desktop
