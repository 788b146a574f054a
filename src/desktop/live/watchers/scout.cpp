/*
 * Measures the candidate addresses the service names and posts the results together with the edge
 * figures of a NetworkView. scout decides under app.mu whether a run is due and claims it through
 * the flag and time in app.cache; run then does the network work on a spawned thread without that
 * mutex, and the flag is cleared once it returns.
 */
#include "desktop/live/watchers/scout.h"

#include <mutex>
#include <optional>
#include <vector>

#include "base/bounded.h"
#include "desktop/core/app.h"
#include "desktop/live/forecast.h"
#include "desktop/live/live.h"
#include "session/measure.h"

namespace velmo::desktop {

std::vector<apitypes::EdgeProbe> scoutEdges(const NetworkView& v) {
  std::vector<apitypes::EdgeProbe> out;
  for (const auto& e : v.Edges)
    if (e.OK) out.push_back({e.ID, routing::Metrics{e.Ms, e.Jitter, e.Loss, e.P95}});
  return out;
}

namespace {

// One deadline of kScoutLimit covers fetching, measuring and posting, so slow measurements leave
// less time for the post.
void run(App& app, const NetworkView& view, const ScoutMeasure& measure) {
  auto [ctx, cancel] = Context::WithTimeout(app.tasks(), kScoutLimit);
  auto targets = app.api->ScoutTargets(*ctx);
  if (!targets) {
    app.log.Info("scout targets", {{"error", targets.error()}});
    cancel();
    return;
  }
  // A target without an address has nothing to measure.
  std::erase_if(*targets, [](const apitypes::ScoutTarget& t) { return !t.Address.IsValid(); });
  apitypes::ScoutReport report;
  report.Edges = scoutEdges(view);
  report.Candidates.emplace();  // sent as an array even when no target answers
  // Each measurement writes only the slot of its own index, so the slots need no lock. An empty
  // slot was never measured; a filled one may still hold an error.
  std::vector<std::optional<Result<routing::Metrics>>> got(targets->size());
  auto started = ForEachBounded(targets->size(), kAtOnce,
                                [&](std::size_t i) { got[i] = measure(*ctx, (*targets)[i].Address.ToString()); });
  if (!started) app.log.Warn("scout", {{"error", started.error()}});
  // A target that failed, also for want of descriptors or memory here, is
  // left out: the report names only candidates that answered.
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] && *got[i]) report.Candidates->push_back({(*targets)[i].ID, **got[i]});
  // Checked only after measuring: without an answering edge the targets are still measured, but no
  // report is sent.
  if (report.Edges.empty()) {
    cancel();
    return;
  }
  if (auto r = app.api->Scout(*ctx, report); !r)
    app.log.Info("scout report", {{"error", r.error()}});
  else
    app.log.Info("scout", {{"edges", report.Edges.size()},
                           {"candidates", report.Candidates->size()},
                           {"of", targets->size()}});
  cancel();
}

}  // namespace

void scout(App& app, std::shared_ptr<const NetworkView> v, ScoutMeasure measure) {
  if (!v) return;
  {
    std::lock_guard lk(app.mu);
    const WallTime now = app.clock().Wall();
    // Not while a session runs, nor while a start brings one up.
    if (app.live || (app.liveSlot && app.liveSlot->starting) || app.cache.scouting || now - app.cache.scoutAt < kScoutEvery || app.st.Session.empty() ||
        app.id.Token.empty())
      return;
    app.cache.scouting = true;
    // Stamped before the run, so a failed run, or one that could not be spawned, also uses up the
    // interval. After 29 minutes a call is refused, at exactly 30 it passes.
    app.cache.scoutAt = now;
  }
  auto r = app.spawn([&app, v = std::move(v), measure = std::move(measure)] {
    run(app, *v, measure);
    std::lock_guard lk(app.mu);
    app.cache.scouting = false;
  });
  if (!r) {
    app.log.Info("scout", {{"error", r.error()}});
    std::lock_guard lk(app.mu);
    app.cache.scouting = false;
  }
}

void plugScout(Hooks& h) {
  if (h.scout) return;
  h.scout = [](App& app, std::shared_ptr<const NetworkView> v) {
    scout(app, std::move(v), [](const Context& ctx, const std::string& addr) { return session::MeasureDirect(ctx, addr); });
  };
}

}  // namespace velmo::desktop
