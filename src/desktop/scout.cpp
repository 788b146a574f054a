#include "desktop/scout.h"

#include <mutex>
#include <thread>
#include <vector>

#include "desktop/app.h"
#include "desktop/estimate.h"
#include "session/measure.h"

namespace velmo::desktop {

std::vector<apitypes::EdgeProbe> scoutEdges(const NetworkView& v) {
  std::vector<apitypes::EdgeProbe> out;
  for (const auto& e : v.Edges)
    if (e.OK) out.push_back({e.ID, routing::Metrics{e.Ms, e.Jitter, e.Loss, e.P95}});
  return out;
}

namespace {

void run(App& app, const NetworkView& view, const ScoutMeasure& measure) {
  auto [ctx, cancel] = Context::WithTimeout(app.tasks(), kScoutLimit);
  auto targets = app.api->ScoutTargets(*ctx);
  if (!targets) {
    app.log.Info("scout targets", {{"error", targets.error()}});
    cancel();
    return;
  }
  apitypes::ScoutReport report;
  report.Edges = scoutEdges(view);
  report.Candidates.emplace();  // sent as an array even when no target answers
  std::mutex mu;
  std::vector<std::thread> probes;
  probes.reserve(targets->size());
  for (const auto& t : *targets) {
    probes.emplace_back([&, t] {
      auto m = measure(*ctx, t.Address.ToString());
      if (!m) return;
      std::lock_guard lk(mu);
      report.Candidates->push_back({t.ID, *m});
    });
  }
  for (auto& p : probes) p.join();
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
    if (app.live || app.cache.scouting || now - app.cache.scoutAt < kScoutEvery || app.st.Session.empty() ||
        app.id.Token.empty())
      return;
    app.cache.scouting = true;
    app.cache.scoutAt = now;
  }
  app.spawn([&app, v = std::move(v), measure = std::move(measure)] {
    run(app, *v, measure);
    std::lock_guard lk(app.mu);
    app.cache.scouting = false;
  });
}

void plugScout(Hooks& h) {
  if (h.scout) return;
  h.scout = [](App& app, std::shared_ptr<const NetworkView> v) {
    scout(app, std::move(v), [](const Context& ctx, const std::string& addr) { return session::MeasureDirect(ctx, addr); });
  };
}

}  // namespace velmo::desktop
