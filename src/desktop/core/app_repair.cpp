// What the last run left behind and the start puts right: Windows updates
// still slowed, games' own settings files still holding a region, and the
// packet-priority policy of a session that did not end.
#include "desktop/core/app.h"
#include "desktop/install/download_policy.h"

namespace velmo::desktop {

void App::repairLastRun() {
  if (!st.Slowed.empty()) {
    if (auto r = RestoreUpdates(sys_->Policy(), st.Slowed); !r) {
      log.Warn("restore Windows updates", {{"error", r.error()}});
    } else {
      st.Slowed.clear();
      saveState();
    }
  }

  const Hooks& h = opts.env.hooks;
  std::vector<HintWrite> hints = st.Hints;
  for (const auto& hw : hints) {
    auto it = st.Set.Regions.find(hw.Game);
    bool automatic = it == st.Set.Regions.end() || it->second.empty() || it->second == "auto";
    if (!automatic || !h.restoreGameHints) continue;
    // A game's files never end the start, whatever they hold.
    try {
      h.restoreGameHints(*this, hw.Game);
    } catch (const std::exception& e) {
      log.Warn("game setting: put back", {{"game", hw.Game}, {"error", e.what()}});
    }
  }

  if (st.Priority && h.clearGamePriority) {
    App* self = this;
    threads_.emplace_back([self] {
      if (auto r = self->opts.env.hooks.clearGamePriority(*self, *self->tasks_); !r) {
        self->log.Warn("clear the packets' priority", {{"error", r.error()}});
        return;
      }
      std::lock_guard lk(self->mu);
      self->st.Priority = false;
      self->saveState();
    });
  }
}

}  // namespace velmo::desktop
