/*
 * Measures the service's edges and builds a game's ping forecast, then encodes both views as JSON
 * for the page. Network fills one slot per edge in parallel, ranks the result and stores it;
 * Estimate reaches it through edgeProbes and sends the measurements to the service with the direct
 * probes. The reply passes through regionViews, applyTransit and bestRegion in that order, since
 * each works on what the one before left. The cache is read and written under mu, which is not
 * held while measuring or asking the service.
 */
#include "desktop/live/forecast.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "apitypes/apitypes_json.h"
#include "base/bounded.h"
#include "base/jsonx.h"
#include "desktop/core/app.h"
#include "desktop/live/region_city.h"
#include "desktop/core/texts.h"
#include "session/measure.h"

namespace velmo::desktop {

// The Visit functions set the JSON keys and their order. The page reads these keys and the tests
// compare the text as written, so renaming or moving a line changes the output.
template <class IO>
void Visit(IO& io, EdgeView& r) {
  io("id", r.ID);
  io("city", r.City);
  io("country", r.Country);
  io("ms", r.Ms);
  io("jitter", r.Jitter);
  io("loss", r.Loss);
  io("p95", r.P95, json::kOmitEmpty);
  io("ok", r.OK);
}
template <class IO>
void Visit(IO& io, NetworkView& r) {
  io("edges", r.Edges);
  io("best", r.Best, json::kOmitEmpty);
  io("online", r.Online);
  io("at", r.At);
  io("nodes", r.Nodes);
  io("links", r.Links);
}
template <class IO>
void Visit(IO& io, TransitView& r) {
  io("region", r.Region);
  io("city", r.City);
  io("backbone_ms", r.BackboneMs);
  io("own_ms", r.OwnMs);
}
template <class IO>
void Visit(IO& io, RegionEstimateView& r) {
  constexpr int O = json::kOmitEmpty;
  io("id", r.ID);
  io("name", r.Name);
  io("via", r.Via);
  io("via_jitter", r.ViaJitter);
  io("via_loss", r.ViaLoss);
  io("direct", r.Direct);
  io("direct_jitter", r.DirectJitter);
  io("direct_loss", r.DirectLoss);
  io("edge", r.Edge);
  io("edge_city", r.EdgeCity);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
  io("links", r.Links);
  io("error", r.Error, O);
  io("ping", r.Ping);
  io("transit", r.Transit, O);
}
template <class IO>
void Visit(IO& io, EstimateView& r) {
  io("game", r.Game);
  io("regions", r.Regions);
  io("best", r.Best, json::kOmitEmpty);
  io("intercepted", r.Intercepted);
  io("at", r.At);
}

namespace {

using json::Json;

// Lists are always arrays for the page, never null.
void List(Json& j) {
  if (j.is_null()) j = Json::array();
}

// A context of its own time limit, cancelled when it goes.
struct EstimateScope {
  ContextPtr ctx;
  CancelFunc cancel;
  EstimateScope(const ContextPtr& parent, Duration d) { std::tie(ctx, cancel) = Context::WithTimeout(parent, d); }
  // Cancelling in the destructor covers every early return of the functions that hold a scope.
  ~EstimateScope() { cancel(); }
};

// Rounds to a whole number for the log line only: 9.6 becomes "10" and 31.2 becomes "31".
std::string Whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

std::string EncodeNetwork(const NetworkView& v) {
  Json j = json::Encode(v);
  List(j["edges"]);
  List(j["nodes"]);
  List(j["links"]);
  return json::Dump(j);
}

std::string EncodeEstimate(const EstimateView& v) {
  Json j = json::Encode(v);
  List(j["regions"]);
  for (auto& r : j["regions"]) List(r["links"]);
  return json::Dump(j);
}

void rankEdges(NetworkView& v) {
  // A silent edge has Ms 0, so OK has to be compared before the round trip, or silent edges would
  // rank as the fastest. The sort is not stable: answering edges with equal times may come in any
  // order.
  std::sort(v.Edges.begin(), v.Edges.end(), [](const EdgeView& a, const EdgeView& b) {
    if (a.OK != b.OK) return a.OK;
    return a.Ms < b.Ms;
  });
  v.Online = static_cast<int>(std::count_if(v.Edges.begin(), v.Edges.end(), [](const EdgeView& e) { return e.OK; }));
  // Relies on the sort above: if the first edge did not answer, none did, and Best stays empty.
  v.Best = !v.Edges.empty() && v.Edges.front().OK ? v.Edges.front().ID : std::string();
}

std::vector<RegionEstimateView> regionViews(const std::vector<apitypes::RegionEstimate>& regions) {
  std::vector<RegionEstimateView> out;
  out.reserve(regions.size());
  for (const auto& r : regions) {
    RegionEstimateView v{.ID = r.Region,
                         .Name = r.Name,
                         .Via = r.Via.RTTMs,
                         .ViaJitter = r.Via.JitterMs,
                         .ViaLoss = r.Via.LossPct,
                         .Edge = r.Edge,
                         .EdgeCity = r.EdgeCity,
                         .Exit = r.Exit,
                         .ExitCity = r.ExitCity,
                         .Error = r.Error};
    // With no direct measurement v.Direct stays unset, which the page sees as null rather than as
    // a ping of 0.
    if (r.Direct) {
      v.Direct = r.Direct->RTTMs;
      v.DirectJitter = r.Direct->JitterMs;
      v.DirectLoss = r.Direct->LossPct;
    }
    for (const auto& l : r.Links) v.Links.push_back(l.RTTMs);
    // A ping of 0 marks a region without a route, and bestRegion passes over it.
    v.Ping = v.Error.empty() ? v.Via : 0;
    out.push_back(std::move(v));
  }
  return out;
}

void applyTransit(std::vector<RegionEstimateView>& views, const std::vector<apitypes::RegionEstimate>& regions) {
  // A full copy of the views, because the loop below overwrites them in place. If an id occurs
  // twice, emplace keeps the first.
  const std::map<std::string, RegionEstimateView> before = [&] {
    std::map<std::string, RegionEstimateView> m;
    for (const auto& v : views) m.emplace(v.ID, v);
    return m;
  }();
  for (std::size_t i = 0; i < views.size() && i < regions.size(); ++i) {
    const auto& t = regions[i].Transit;
    RegionEstimateView& v = views[i];
    // Skips regions with no offer, offers without a positive time, and a view whose id does not
    // match its region.
    if (!t || regions[i].Region != v.ID || t->Ms <= 0) continue;
    auto it = before.find(t->Region);
    // The region in between must be in the answer and have a working route of its own, as its
    // edge, exit and links are copied below.
    if (it == before.end() || !it->second.Error.empty()) continue;
    const RegionEstimateView& via = it->second;
    bool had_error = !v.Error.empty();
    // A region with a route changes only for a strictly faster one: 60 against 60 stays. A region
    // with an error has nothing to compare and takes the offer.
    if (!had_error && !(t->Ms < v.Via)) continue;
    // Must come before Via is overwritten: OwnMs keeps the old value, which is lost afterwards.
    v.Transit = TransitView{.Region = t->Region,
                            .City = regionCity(t->Name),
                            .BackboneMs = t->BackboneMs,
                            .OwnMs = had_error ? 0 : v.Via};
    v.Via = v.Ping = t->Ms;
    v.ViaJitter = via.ViaJitter;
    v.ViaLoss = via.ViaLoss;
    v.Error.clear();
    v.Edge = via.Edge;
    v.EdgeCity = via.EdgeCity;
    v.Exit = via.Exit;
    v.ExitCity = via.ExitCity;
    v.Links = via.Links;
    // The backbone stretch is counted into the last link. With links 5 and 45 and a backbone of 10
    // the page gets 5 and 55, which add up to the 60 of the offer.
    if (!v.Links.empty()) v.Links.back() += t->BackboneMs;
  }
}

std::string bestRegion(const std::vector<RegionEstimateView>& views) {
  std::string best;
  double min = -1;
  for (const auto& v : views) {
    if (v.Ping <= 0) continue;
    // The strict comparison lets the first region win a tie, and the empty best lets the first
    // candidate in whatever its ping.
    if (best.empty() || v.Ping < min) {
      best = v.ID;
      min = v.Ping;
    }
  }
  return best;
}

void plugDiagnostics(Hooks& h) {
  // A hook that is already set is left alone, so the caller's own choice wins.
  if (!h.network)
    h.network = [](App& app, const Context&) -> Result<std::pair<RawJSON, std::vector<DiagEdge>>> {
      auto n = app.Network(true);
      if (!n) return Fail(n.error());
      std::vector<DiagEdge> edges;
      for (const auto& e : (*n)->Edges) edges.push_back(DiagEdge{.ID = e.ID, .City = e.City});
      return std::pair{RawJSON{EncodeNetwork(**n)}, std::move(edges)};
    };
  if (!h.estimate)
    h.estimate = [](App& app, const Context&, const std::string& game) -> Result<RawJSON> {
      auto e = app.Estimate(game, true);
      if (!e) return Fail(e.error());
      return RawJSON{EncodeEstimate(**e)};
    };
  if (!h.gameRules)
    h.gameRules = [](App& app, const Context& ctx, const std::string& game) {
      // gameRules wants a shared, non-const context while the hook receives a const reference.
      // shared_from_this needs the context to be owned by a shared_ptr.
      return app.catalog->gameRules(std::const_pointer_cast<Context>(ctx.shared_from_this()), game);
    };
}

// ---- the App's operations ----

Result<std::shared_ptr<const NetworkView>> App::Network(bool fresh, const ContextPtr& parent) {
  {
    std::lock_guard lk(mu);
    // A view exactly 60 s old no longer counts. The lock ends with this block, so two callers may
    // measure at the same time and the later one to finish sets the cache.
    if (!fresh && cache.edges && clock().Wall() - cache.edgesAt < std::chrono::seconds(60)) return cache.edges;
  }
  // One limit covers the edge list, the map and all measurements together; without a parent the
  // scope hangs on the App's own tasks.
  EstimateScope s(parent ? parent : tasks(), std::chrono::seconds(20));
  const Context& ctx = *s.ctx;
  auto list = api->Edges(ctx);
  if (!list) return Fail(apiFail(list.error(), texts::kEdgesStep));

  auto view = std::make_shared<NetworkView>();
  view->At = UnixMillis(clock().Wall());
  auto measure = opts.env.measureEdge ? opts.env.measureEdge
                                      : std::function<Result<routing::Metrics>(const Context&, const std::string&)>(
                                            session::MeasureEdge);
  // Item 0 fetches the network map; item i > 0 measures edge i - 1 into its
  // own slot.
  view->Edges.resize(list->size());
  // Both vectors get their full size before the parallel part, so the items write to separate
  // elements without a lock and nothing is reallocated under them.
  std::vector<std::optional<Error>> failed(list->size());
  // One item more than there are edges: three edges make four items, the first being the map.
  auto started = ForEachBounded(list->size() + 1, kAtOnce, [&](std::size_t i) {
    if (i == 0) {
      auto map = api->Network(ctx);
      if (!map) {
        // A missing map is only logged; the view then carries empty nodes and links, and the edges
        // still count.
        log.Info("no network map", {{"error", map.error()}});
        return;
      }
      view->Nodes = std::move(map->Nodes);
      view->Links = std::move(map->Links);
      return;
    }
    const apitypes::EdgeInfo& e = (*list)[i - 1];
    EdgeView& ev = view->Edges[i - 1];
    // The names are filled in before measuring, so an edge that stays silent is still listed with
    // its city and with zeros for its times.
    ev = EdgeView{.ID = e.ID, .City = e.City, .Country = e.Country};
    if (auto m = measure(ctx, e.Probe)) {
      ev.Ms = m->RTTMs;
      ev.Jitter = m->JitterMs;
      ev.Loss = m->LossPct;
      ev.P95 = m->P95Ms;
      ev.OK = true;
    } else {
      failed[i - 1] = m.error();
    }
  });
  if (!started) log.Warn("measure edges", {{"error", started.error()}});
  // Has to run before rankEdges: failed[i] and Edges[i] belong together only while the edges are
  // in list order.
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (!failed[i]) continue;
    // This computer out of descriptors or memory says nothing of the edge:
    // the page gets the failure, not answering edges shown as down.
    if (failed[i]->Is(Errc::Exhausted)) return Fail(apiFail(Error::Wrap("measure edges", *failed[i]), texts::kEdgesStep));
    log.Info("edge did not answer", {{"edge", view->Edges[i].ID}, {"error", *failed[i]}});
  }
  rankEdges(*view);

  std::shared_ptr<const NetworkView> done = view;
  {
    std::lock_guard lk(mu);
    for (const auto& e : *list) cache.cities[e.ID] = e.City;
    // Written after the edges, so the map's city wins where a node has the same id.
    for (const auto& n : done->Nodes) cache.cities[n.ID] = n.City;
    cache.edges = done;
    // Taken after the measuring, so the 60 s of the cache run from here and not from At, which is
    // set when the list arrives.
    cache.edgesAt = clock().Wall();
  }
  std::string ms = "[";
  for (const auto& e : done->Edges) {
    if (!e.OK) continue;
    // The string starts with the bracket, so a length above 1 means an entry precedes this one and
    // a space is due.
    if (ms.size() > 1) ms += ' ';
    ms += Cat(e.ID, "=", Whole(e.Ms), "/", Whole(e.P95));
  }
  ms += ']';
  log.Info("edges measured", {{"online", done->Online}, {"best", done->Best}, {"ms", ms}});
  // Called after the lock is released, so a hook may use App methods that take mu, such as city.
  if (opts.env.hooks.scout) opts.env.hooks.scout(*this, done);
  return done;
}

std::vector<apitypes::EdgeProbe> App::edgeProbes(const ContextPtr& parent) {
  std::vector<apitypes::EdgeProbe> out;
  auto n = Network(false, parent);
  // A failure here becomes an empty list, and the forecast is then asked for without edge
  // measurements.
  if (!n) return out;
  for (const auto& e : (*n)->Edges)
    if (e.OK)
      out.push_back(apitypes::EdgeProbe{
          .Edge = e.ID, .Metrics = routing::Metrics{.RTTMs = e.Ms, .JitterMs = e.Jitter, .LossPct = e.Loss, .P95Ms = e.P95}});
  return out;
}

namespace {

// The region of the first round trip in the forecast that cannot be one
// (below 0 or not a number); empty when all can.
std::string impossiblePing(const apitypes::EstimateResponse& a) {
  // Written as a negation so that NaN, for which every comparison is false, counts as bad too; 0
  // is allowed.
  auto bad = [](double ms) { return !(ms >= 0); };
  for (const auto& r : a.Regions) {
    bool wrong = bad(r.Via.RTTMs) || (r.Direct && bad(r.Direct->RTTMs)) ||
                 (r.Transit && (bad(r.Transit->Ms) || bad(r.Transit->BackboneMs)));
    for (const auto& l : r.Links) wrong = wrong || bad(l.RTTMs);
    // The empty string already means that all is well, so a bad region without an id is reported
    // as "?".
    if (wrong) return r.Region.empty() ? std::string("?") : r.Region;
  }
  return "";
}

}  // namespace

Result<apitypes::EstimateResponse> App::estimate(const Context& ctx, const apitypes::EstimateRequest& req) {
  auto r = api->Estimate(ctx, req);
  if (!r && apiclient::IsUnauthorized(r.error())) {
    // One new registration and one repeat: a second 401 goes back to the caller. If the
    // registration fails, its error is returned instead.
    if (auto rr = reRegister(); !rr) return Fail(rr.error());
    r = api->Estimate(ctx, req);
  }
  if (r)
    if (std::string region = impossiblePing(*r); !region.empty())
      return Fail(Errc::Protocol, Cat("forecast: a negative round trip for the region ", region));
  return r;
}

Result<std::shared_ptr<const EstimateView>> App::Estimate(const std::string& game, bool fresh, const ContextPtr& parent) {
  {
    std::lock_guard lk(mu);
    // The age runs from the view's own At: 89 s is still served, 90 s is not.
    if (auto it = cache.estimates.find(game); !fresh && it != cache.estimates.end() && it->second &&
                                              UnixMillis(clock().Wall()) - it->second->At < 90'000)
      return it->second;
  }
  if (!signedIn()) return Fail(UIFail("unauthorized", texts::kSignIn));
  const ContextPtr& within = parent ? parent : tasks();
  // The rules are fetched under a context without a limit set here; the 30 s below begin only once
  // they have arrived.
  auto [rctx, rcancel] = Context::WithCancel(within);
  auto rules = catalog->gameRules(rctx, game);
  rcancel();
  if (!rules) return Fail(rules.error());

  EstimateScope s(within, std::chrono::seconds(30));
  const Context& ctx = *s.ctx;
  apitypes::ConnectRequest creq{.Game = game};
  // One target per region of the game, so the direct probe can be told which regions to try.
  for (const auto& r : rules->Regions) creq.Apps.push_back(apitypes::AppTarget{.Game = game, .Region = r.ID});
  auto probeDirect = opts.env.probeDirect ? opts.env.probeDirect : decltype(opts.env.probeDirect)(session::ProbeDirectChecked);
  std::pair<std::vector<apitypes::DirectProbe>, bool> direct;
  std::vector<apitypes::EdgeProbe> edges;
  // The direct measurement beside the edge list; on the calling thread after
  // it when no thread can be had.
  (void)ForEachBounded(2, 2, [&](std::size_t i) {
    // Each item writes a variable of its own, so no lock is needed; both are read only after
    // ForEachBounded returns.
    if (i == 0) direct = probeDirect(ctx, *api, log, creq);
    else edges = edgeProbes(s.ctx);
  });

  // The edges are moved out as they are not used again, while direct stays whole because its
  // second half is read below.
  auto ans = estimate(ctx, apitypes::EstimateRequest{.Game = game, .Probes = std::move(edges), .Direct = direct.first});
  if (!ans) return Fail(apiFail(ans.error(), texts::kPingForecastStep));

  auto view = std::make_shared<EstimateView>();
  view->Game = game;
  view->Intercepted = direct.second;
  view->At = UnixMillis(clock().Wall());
  view->Regions = regionViews(ans->Regions);
  applyTransit(view->Regions, ans->Regions);
  view->Best = bestRegion(view->Regions);
  // Stays -1 in the log when no region has a usable ping.
  double ping = -1;
  for (const auto& r : view->Regions)
    if (r.ID == view->Best && !view->Best.empty()) {
      ping = r.Ping;
      break;
    }

  std::shared_ptr<const EstimateView> done = view;
  {
    std::lock_guard lk(mu);
    for (const auto& r : ans->Regions) {
      // An empty city is stored as well; city() then falls back to the id.
      if (!r.Edge.empty()) cache.cities[r.Edge] = r.EdgeCity;
      if (!r.Exit.empty()) cache.cities[r.Exit] = r.ExitCity;
    }
    // Reached only on success, so a failed request leaves the previous forecast in place.
    cache.estimates[game] = done;
  }
  log.Info("estimate", {{"game", game}, {"best", done->Best}, {"ping_ms", ping}});
  return done;
}

std::string App::city(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = cache.cities.find(id);
  return it != cache.cities.end() && !it->second.empty() ? it->second : id;
}

}  // namespace velmo::desktop
