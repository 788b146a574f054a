// The main view and its entry cards.
#include "desktop/main/items.h"

#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/main/add.h"
#include "desktop/live/region_city.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

// Fields passed with O drop out of the JSON when empty. On, route, state, running, far and whole
// go without it, so a false flag or an empty route is still written.
template <class IO>
void Visit(IO& io, MainEntryView& r) {
  constexpr int O = json::kOmitEmpty;
  visitLook(io, r);
  io("what", r.What, O);
  io("on", r.On);
  io("route", r.Route);
  io("state", r.State);
  io("running", r.Running);
  io("exe", r.Exe, O);
  io("via", r.Via, O);
  io("ms", r.Ms, O);
  io("far", r.Far);
  io("whole", r.Whole);
  io("why", r.Why, O);
}

template <class IO>
void Visit(IO& io, MainFound& r) {
  constexpr int O = json::kOmitEmpty;
  io("id", r.ID);
  io("name", r.Name);
  io("short", r.Short);
  io("hue", r.Hue);
  io("icon", r.Icon, O);
}

// Entries is passed without O because an empty list must still be written; EncodeMainView settles
// its form.
template <class IO>
void Visit(IO& io, MainView& r) {
  constexpr int O = json::kOmitEmpty;
  io("on", r.On);
  io("busy", r.Busy, O);
  io("since", r.Since, O);
  io("error", r.Error, O);
  io("error_code", r.ErrorCode, O);
  io("ended", r.Ended, O);
  io("edge", r.Edge, O);
  io("edge_id", r.EdgeID, O);
  io("edge_ms", r.EdgeMs, O);
  io("split", r.Split);
  io("whole_games", r.WholeGames);
  io("entries", r.Entries);
  io("found", r.Found, O);
  io("last", r.Last, O);
  io("moved", r.Moved, O);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::MainEntryView)
VELMO_JSON(velmo::desktop::MainFound)
VELMO_JSON(velmo::desktop::MainView)

namespace velmo::desktop {

std::string EncodeMainView(const MainView& v) {
  json::Json j = json::Encode(v);
  // Indexing a missing key creates a null, so this one test covers both an absent and a null list,
  // and the reader gets [] either way.
  if (j["entries"].is_null()) j["entries"] = json::Json::array();
  return json::Dump(j);
}

// Reads the edge and exit city out of the session's start view. A null session, or a view that is
// not a JSON object, leaves the texts empty, while sess is set in either case.
OwnSession ownSession(const std::shared_ptr<LiveSession>& s) {
  OwnSession o;
  o.sess = s;
  if (!s) return o;
  RawJSON v = s->StartViewJSON();
  // With exceptions turned off, bad text yields a discarded value, which fails the object test
  // below instead of throwing.
  auto j = json::Json::parse(v.text, nullptr, false);
  if (!j.is_object()) return o;
  auto text = [](const json::Json& x, const char* key) {
    auto it = x.find(key);
    return it != x.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  o.edge = text(j, "edge");
  o.edgeCity = text(j, "edge_city");
  if (auto apps = j.find("apps"); apps != j.end() && apps->is_array() && !apps->empty() && (*apps)[0].is_object())
    o.firstExitCity = text((*apps)[0], "exit_city");
  return o;
}

// Answers at once with whatever is cached, possibly stale or null, and leaves the refresh to a
// background task whose result a later call picks up.
std::shared_ptr<const EstimateView> cachedEstimate(App& a, const std::string& game) {
  std::shared_ptr<const EstimateView> v;
  bool refresh = false;
  {
    std::lock_guard lk(a.mu);
    if (auto it = a.cache.estimates.find(game); it != a.cache.estimates.end()) v = it->second;
    // An estimate exactly 90,000 ms old still counts as fresh; at 90,001 ms it is stale.
    bool stale = !v || UnixMillis(a.clock().Wall()) - v->At > 90'000;
    // The mark in a.estimating is tested and set under one hold of a.mu, so two callers cannot
    // both start a refresh of the same game.
    if (stale && !a.estimating.count(game) && a.signedInLocked()) {
      a.estimating.insert(game);
      refresh = true;
    }
  }
  if (refresh) {
    App* self = &a;
    bool started = false;
    {
      std::lock_guard lk(a.mainMu);
      MainState& m = mainOf(a);
      if (!m.shut) {
        // On the main screen's context: its shutdown ends the refresh
        // before it waits for it.
        mainSpawn(m, [self, game, ctx = m.ops] {
          (void)self->Estimate(game, false, ctx);
          std::lock_guard g(self->mu);
          self->estimating.erase(game);
        });
        started = true;
      }
    }
    // After shutdown no task exists to clear the mark, so it is cleared here; left in place, it
    // would block later refreshes of this game.
    if (!started) {
      std::lock_guard g(a.mu);
      a.estimating.erase(game);
    }
  }
  return v;
}

// Gives 0 when no edges are cached, the id is not among them, or the matching edge is not OK.
double edgeMs(App& a, const std::string& id) {
  std::lock_guard lk(a.mu);
  if (!a.cache.edges) return 0;
  for (const auto& e : a.cache.edges->Edges)
    if (e.ID == id && e.OK) return e.Ms;
  return 0;
}

namespace {

// A forecast's ping as a card shows it: a round trip that cannot be one (not
// a number, not above zero, or longer than a minute) is not shown.
double cardMs(double ms) {
  constexpr double kLongest = 60'000;
  // Comparisons with NaN are false, so NaN falls through to 0 as well. 60,000 is still shown,
  // 60,001 is not.
  return ms > 0 && ms <= kLongest ? round1(ms) : 0;
}

}  // namespace

// Returns the city and ping for a card. A ruled entry takes them from its game's forecast; the
// others get a city from their route or the running session, and no ping.
std::pair<std::string, double> mainVia(App& a, const OwnSession* own, const MainItem& it) {
  std::string routeCity = cityOfRoute(it.entry.Route);
  if (it.Ruled) {
    auto est = cachedEstimate(a, it.Game);
    const RegionEstimateView* pick = nullptr;
    if (est) {
      // The best region wins if it has no error, otherwise the first one without an error. The
      // pointer stays valid because est holds the estimate until the return.
      for (const auto& r : est->Regions)
        if (r.ID == est->Best && r.Error.empty()) pick = &r;
      if (!pick)
        for (const auto& r : est->Regions)
          if (r.Error.empty()) {
            pick = &r;
            break;
          }
    }
    if (pick) {
      std::string via = routeCity;
      if (via.empty()) via = pick->ExitCity;
      if (via.empty()) via = regionCity(pick->Name);
      return {via, cardMs(pick->Via)};
    }
    return {routeCity.empty() ? std::string("Амстердам") : routeCity, 0};
  }
  std::string text = it.Far ? std::string("Амстердам") : routeCity;
  // The session's own exit city applies only to an entry with no chosen route that is not far;
  // otherwise the text from the line above stands.
  if (own && own->sess && !it.Far && it.entry.Route.empty() && !own->firstExitCity.empty()) text = own->firstExitCity;
  return {text.empty() ? std::string(texts::kViaVelmo) : text, 0};
}

MainEntryView mainCard(App& a, const std::set<std::string>& running, const OwnSession* own, const MainItem& it,
                       const MainState& m) {
  MainEntryView c;
  static_cast<MainLook&>(c) =
      MainLook{.ID = it.entry.ID, .Kind = it.Kind, .Name = it.Name, .Short = it.Short, .Hue = it.Hue, .Icon = it.Icon};
  c.What = it.What;
  c.On = it.entry.On;
  c.Route = it.entry.Route;
  c.Far = it.Far;
  c.Whole = it.Whole;
  if (!it.Exes.empty()) c.Exe = it.Exes.front();
  // Names are lowercased before the lookup, and one running program out of several is enough.
  for (const auto& e : it.Exes) c.Running = c.Running || running.count(ToLower(e)) > 0;
  // A switched-off entry is "off" even during a session. A switched-on one is "live" or "wait"
  // while the main screen is on, depending on whether its program runs, and "ready" otherwise.
  if (!it.entry.On) c.State = "off";
  else if (m.on) c.State = c.Running ? "live" : "wait";
  else c.State = "ready";
  if (it.Far) c.Why = kFarWhy;
  auto [via, ms] = mainVia(a, own, it);
  c.Via = std::move(via);
  c.Ms = ms;
  return c;
}

// Builds the view from snapshots, taking mainMu and then a.mu in separate blocks, never together.
// Calling it has a side effect: the failure, the ended text and the moved list are handed out once
// and cleared, so a caller that drops the view loses them.
MainView MainStateView(App& a) {
  std::vector<MainItem> items = mainItems(a);
  std::set<std::string> running = a.catalog->runningSet();
  MainState m;
  std::vector<std::string> moved;
  std::shared_ptr<const MainParts> way;
  {
    std::lock_guard lk(a.mainMu);
    MainState& st = mainOf(a);
    m.on = st.on;
    m.started = st.started;
    m.sess = st.sess;
    m.busy = st.busy;
    m.failed = st.failed;
    m.ended = st.ended;
    way = st.live;
    st.failed.reset();
    st.ended.clear();
    moved = std::move(a.moved);
    a.moved.clear();
  }
  std::shared_ptr<LiveSession> cur;
  MainView v;
  {
    std::lock_guard lk(a.mu);
    cur = a.live;
    v.Last = a.st.Last;
    v.WholeGames = !a.st.Set.NoWhole;
  }
  v.On = m.on;
  v.Busy = m.busy;
  v.Moved = std::move(moved);
  if (m.on && m.started != WallTime{}) v.Since = UnixMillis(m.started);
  if (m.failed) {
    // An error without a UIError inside is shown by its plain text under the general code "error".
    if (const UIError* ui = FindUI(*m.failed)) {
      v.Error = ui->Msg;
      v.ErrorCode = ui->Code;
    } else {
      v.Error = m.failed->Text();
      v.ErrorCode = "error";
    }
  }
  v.Ended = m.ended;
  OwnSession own;
  // Without the test of cur, two null pointers would compare equal and the code below would
  // dereference a null session.
  bool mine = cur && cur == m.sess;
  // While the main screen starts or changes its session it holds mainOp, so
  // no Play-screen start runs beside it: a live session that is not yet
  // `sess` is the one its start has just published.
  bool ownStart = m.busy == "starting" || m.busy == "changing";
  if (cur && !mine && !ownStart) v.Busy = "play";
  if (mine) {
    own = ownSession(cur);
    v.Edge = own.edgeCity;
    v.EdgeID = own.edge;
    v.EdgeMs = edgeMs(a, own.edge);
    v.Split = way->split ? way->split(*cur) : false;
  }
  for (const auto& it : items) v.Entries.push_back(mainCard(a, running, mine ? &own : nullptr, it, m));
  // Found apps are offered only while the list has no entries.
  if (items.empty()) {
    // The found apps come from the games view, which needs the catalogue:
    // with none fresh at hand the kept answer stands until the background
    // fetch brings one.
    if (a.catalog->cached().second) {
      v.Found = mainFound(a);
    } else {
      refreshCatalog(a);
      std::lock_guard lk(a.mainMu);
      if (a.found) v.Found = a.found->list;
    }
  }
  return v;
}

}  // namespace velmo::desktop
