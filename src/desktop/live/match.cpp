/*
 * Sums up a finished session and sends the result. buildMatch fills a report from the whole
 * session, then narrows its ping and exit when routing moved to another region. sendMatchTries
 * hands that report to a caller's send function, retrying once if no coded answer came back.
 */
#include "desktop/live/match.h"

#include "apiclient/errors.h"

namespace velmo::desktop {

std::optional<apitypes::MatchReport> buildMatch(const MatchInput& in) {
  apitypes::MatchReport m;
  m.AppVersion = in.appVersion;
  m.Game = in.game;
  m.Region = in.viewRegion;
  m.Edge = in.edge;
  m.Exit = in.viewExit;
  m.Direct = false;
  // Whole seconds, cut and not rounded: 125,900 ms gives 125.
  m.DurationS = in.durationMs / 1000;
  m.Via = pingStats(Column(in.all, &LiveSample::o));
  m.ISP = pingStats(Column(in.all, &LiveSample::d));
  m.Copies = in.copies.Copies;
  m.Saved = in.copies.Saved();
  m.Failovers = in.failovers;
  // Both limits are judged on the whole session, before the ping is narrowed to the active
  // region's part.
  if (m.Via.Samples < kMatchMinSamples) return std::nullopt;
  if (!(m.Played().MedianMs > 0)) return std::nullopt;

  if (!in.active.empty()) {
    // The region's ping is the one measured since the ping followed the
    // game there, when that part has answers.
    if (in.activeFrom > 0 && in.activeFrom < in.all.size()) {
      const auto played = in.all.subspan(in.activeFrom);
      auto via = pingStats(Column(played, &LiveSample::o));
      if (via.MedianMs > 0) {
        // Replaced together, so both columns cover the same samples.
        m.Via = via;
        m.ISP = pingStats(Column(played, &LiveSample::d));
      }
    }
    m.Region = in.active;
    // Without a route for the new region the exit stays empty; the old region's exit would be
    // wrong here.
    m.Exit.clear();
    for (const auto& a : in.viewApps) {
      if (a.Game == in.game && a.Region == in.active) {
        m.Exit = a.Exit;
        break;
      }
    }
  }
  if (in.home && !in.home->silent) {
    apitypes::HomeReport h;
    h.Link = in.home->link;
    h.Router = in.home->router;
    h.Ping = pingStats(Column(in.all, &LiveSample::h));
    h.Spiky = in.home->spikyChecks >= 2;
    h.WiFi = in.home->wifi;
    m.Home = std::move(h);
  }
  if (in.relay) {
    const auto& c = in.copies;
    m.Relay = apitypes::RelayReport{in.relay->Node, c.RelayCopies, c.RelayFirst, c.RelayOnly,
                                    c.Pairs + c.Rescued + c.Singles};
  }
  // The raw peaks decide, not the rounded ones: 0.96 alone adds no section.
  if (in.bgMaxDown >= 1 || in.bgMaxUp >= 1 || in.throttled) {
    m.Background = apitypes::BackgroundReport{round1(in.bgMaxDown), round1(in.bgMaxUp), in.bgBusyS, in.bgApps,
                                              in.throttled};
  }
  return m;
}

void sendMatchTries(const ContextPtr& ctx, Clock& clock, const Logger& log, const apitypes::MatchReport& report,
                    const MatchSendFn& send) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A false Sleep means ctx ended, so no second try is made.
    if (attempt > 0 && !clock.Sleep(*ctx, kMatchRetryAfter)) return;
    auto [tctx, cancel] = Context::WithTimeout(ctx, kMatchTimeout);
    auto r = send(*tctx, report);
    cancel();
    if (r) {
      log.Info("match reported",
               {{"game", report.Game}, {"region", report.Region}, {"ping", report.Played().MedianMs}});
      return;
    }
    log.Info("match report", {{"error", r.error()}});
    if (!apiclient::Code(r.error()).empty()) return;  // the service answered
  }
}

}  // namespace velmo::desktop
