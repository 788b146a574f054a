/*
 * Decides which learned targets are due for a report and which process name traces follow.
 */
#include "desktop/live/learn_state.h"

namespace velmo::desktop {

std::vector<apitypes::LearnedTarget> reportRuleLocked(struct LearnState& s, const std::vector<apitypes::LearnedTarget>& targets,
                                                     MonoTime now) {
  std::vector<apitypes::LearnedTarget> kept;
  for (const auto& t : targets) {
    const Prefix net = Prefix(t.Addr.Addr().Unmap(), 24).Masked();
    auto it = s.reported.find(net);
    // A network marked at 0 s is still dropped at 599 s and kept again at 600 s. Marking inside
    // the loop also drops a second target of the same /24 within one call.
    if (it != s.reported.end() && now - it->second < kReportEvery) continue;
    s.reported[net] = now;
    kept.push_back(t);
  }
  return kept;
}

std::string tracedName(const std::vector<std::string>& procs, const std::function<bool(const std::string&)>& running) {
  for (const auto& p : procs)
    if (running && running(p)) return p;
  return {};
}

}  // namespace velmo::desktop
