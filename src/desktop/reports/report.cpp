// Problem reports and diagnostics.
#include <mutex>
#include <tuple>

#include "apiclient/errors.h"
#include "base/bounded.h"
#include "base/jsonx.h"
#include "desktop/core/app.h"
#include "desktop/live/forecast.h"
#include "desktop/core/osname.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

using json::Json;

struct ReportScope {
  ContextPtr ctx;
  CancelFunc cancel;
  explicit ReportScope(Duration d) { std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), d); }
  ~ReportScope() { cancel(); }
};

Json Parsed(const std::string& text) {
  auto j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

}  // namespace

Result<std::string> App::sendReport(const std::string& note, const std::map<std::string, std::string>& extra) {
  if (!signedIn()) return Fail(UIFail("unauthorized", texts::kSignInToReport));
  // Only what support needs: the settings and the views below. The state's
  // tokens and the identity never go into a report.
  Json data = Json::object();
  data["settings"] = Parsed(ToJSON(GetSettings()));
  data["os"] = buildPlatform();
  std::shared_ptr<LiveSession> running;
  {
    std::lock_guard lk(mu);
    if (!last.empty()) data["last_session"] = Parsed(last.text);
    running = live;
    if (run && run->Previous()) data["previous_exit"] = Parsed(EncodeLastExit(*run->Previous()));
    for (const auto& [game, est] : cache.estimates)
      if (est) data["cached_estimate_" + game] = Parsed(EncodeEstimate(*est));
  }
  // The session's view is taken outside mu: its own lock is never held with mu.
  if (running)
    if (RawJSON v = running->StartViewJSON(); !v.empty()) data["live"] = Parsed(v.text);
  for (const auto& [k, v] : extra) data[k] = Parsed(v);

  apitypes::ReportRequest req{.AppVersion = opts.Version, .OS = sys_->OSName(), .Note = note, .Log = sink->Tail(),
                              .Data = RawJSON{json::Dump(data)}};
  auto send = [&]() {
    ReportScope s(std::chrono::seconds(30));
    return api->Report(*s.ctx, req);
  };
  auto r = send();
  if (!r && apiclient::IsUnauthorized(r.error())) {
    if (auto rr = reRegister(); !rr) return Fail(apiFail(rr.error(), texts::kReportStep));
    r = send();
  }
  if (!r) return Fail(apiFail(r.error(), texts::kReportNotSent));
  log.Info("report sent", {{"report", r->ID}});
  return r->ID;
}

Result<std::string> App::SendReport(const std::string& note) { return sendReport(note, {}); }

std::map<std::string, std::string> App::edgeIPs(const ContextPtr& parent) {
  auto [c, cancel] = Context::WithTimeout(parent, std::chrono::seconds(10));
  auto edges = api->Edges(*c);
  cancel();
  std::map<std::string, std::string> out;
  if (!edges) return out;
  for (const auto& e : *edges)
    if (auto ap = AddrPort::Parse(e.Endpoint)) out.emplace(e.ID, ap->Addr().ToString());
  return out;
}

std::string App::traceroute(const Context& ctx, const std::string& addr) {
  auto ip = IPAddr::Parse(addr);
  if (!ip) return Cat("(not an address: ", Quote(addr), ")");
  CommandResult r = sys_->Run(ctx, sys_->TraceArgs(ip->ToString()));
  std::string out = sys_->DecodeOEM(r.output);
  if (r.error) out += Cat("\n(", r.error->Text(), ")");
  return std::string(TrimSpace(out));
}

std::map<std::string, std::string> App::systemInfo(const Context& ctx) {
  std::map<std::string, std::string> out;
  out["os"] = sys_->OSName();
  out["wifi"] = std::string(TrimSpace(sys_->DecodeOEM(sys_->Run(ctx, sys_->WiFiArgs()).output)));
  out["routes"] = std::string(TrimSpace(sys_->DecodeOEM(sys_->Run(ctx, sys_->RouteArgs()).output)));
  return out;
}

Result<std::string> App::Diagnose(const std::string& note) {
  ReportScope whole(std::chrono::seconds(100));
  const Context& ctx = *whole.ctx;
  const Hooks& h = opts.env.hooks;
  std::map<std::string, std::string> extra;
  std::vector<std::pair<std::string, std::string>> targets;  // label, address

  if (h.network) {
    if (auto n = h.network(*this, ctx)) {
      extra["network"] = n->first.text;
      // One fetch of the edge list for all of them, inside the whole limit.
      std::map<std::string, std::string> ips = n->second.empty() ? std::map<std::string, std::string>() : edgeIPs(whole.ctx);
      for (const auto& e : n->second)
        if (auto it = ips.find(e.ID); it != ips.end())
          targets.emplace_back(Cat("edge ", e.ID, " (", e.City, ")"), it->second);
    }
  }
  for (const char* game : {"cs2", "dota2"}) {
    if (h.estimate)
      if (auto e = h.estimate(*this, ctx, game); e && !e->empty()) extra[Cat("estimate_", game)] = e->text;
    if (!h.gameRules) continue;
    auto g = h.gameRules(*this, ctx, game);
    if (!g) continue;
    for (const char* region : {"eu-north", "eu-central"}) {
      for (const auto& r : g->Regions) {
        if (r.ID != region) continue;
        for (const auto& t : r.Probes)
          if (t.Method == "icmp" && IPAddr::Parse(t.Address)) {
            targets.emplace_back(Cat(game, " ", region), t.Address);
            break;
          }
      }
    }
  }

  Json traces = Json::object();
  std::mutex tmu;
  // A few at a time: the edges come from the service's list.
  (void)ForEachBounded(targets.size(), kAtOnce, [&](std::size_t i) {
    const auto& [label, addr] = targets[i];
    std::string text = traceroute(ctx, addr);
    std::lock_guard lk(tmu);
    traces[Cat(label, " ", addr)] = text;
  });
  extra["traceroute"] = json::Dump(traces);
  Json sysj = Json::object();
  for (const auto& [k, v] : systemInfo(ctx)) sysj[k] = v;
  extra["system"] = json::Dump(sysj);
  log.Info("diagnostics done", {{"targets", static_cast<std::int64_t>(targets.size())}});
  return sendReport(note, extra);
}

}  // namespace velmo::desktop
