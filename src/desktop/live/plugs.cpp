/*
 * Connects the watchers of a running live session to that session by filling their host structs
 * with callbacks. learnHost, wholeHost, lockHost, growHost and routeHost each wrap one LiveRecord,
 * and the plug functions put the finished workers into the LiveEnv as members, tasks and match
 * report parts. The shared state is the record under s.mu: callbacks whose names end in Locked
 * take no lock themselves and count on the caller holding it. preListen has to make the learning
 * workers before the connect, while adaptive routing is made at its first use and then steps the
 * transit lock, live learning and newer rules.
 */
#include "desktop/live/plugs.h"

#include <atomic>
#include <memory>
#include <utility>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "base/strings.h"
#include "desktop/live/watchers/line_watch.h"
#include "desktop/games/games.h"
#include "desktop/live/watchers/live_learning.h"
#include "desktop/live/match.h"
#include "desktop/live/watchers/priority.h"
#include "desktop/live/watchers/transit_lock.h"
#include "desktop/live/watchers/whole_game.h"
#include "library/unicode.h"
// Last: its page operation LearnState(App&) hides the struct of that name,
// which this file therefore names as `struct LearnState`.
#include "desktop/learn/learn.h"

namespace velmo::desktop {

// Live learning's state and its workers, one per session: the trace of the
// game beside the tunnel, and whole-game following once the game goes
// through the tunnel whole.
struct liveLearning {
  // The order of the members matters: the workers hold pointers into state and whole, and follow
  // also points at learn. Members are destroyed in reverse order, so follow goes first, then
  // learn, then the states they read.
  struct LearnState state;
  WholeState whole;
  std::unique_ptr<LiveLearn> learn;
  std::unique_ptr<WholeFollow> follow;
};

// The line watch with its state, one per session.
struct liveLine {
  // Declared before watch, which keeps a pointer to it, so it is destroyed after the watch.
  LineState state;
  std::unique_ptr<LineWatch> watch;
};

namespace {

// Whether the game's own processes go through the tunnel whole; mu held.
bool wholeLocked(const LiveRecord& s) {
  // Without a session, or with one that does not split by program, the answer is no, whatever the
  // lists hold.
  if (!s.sess || !s.sess->Split()) return false;
  // One match is enough, and case does not count: a process "whole.exe" matches a program
  // "Whole.exe".
  for (const auto& p : s.procs)
    for (const auto& w : s.programs)
      if (library::equalFold(p, w)) return true;
  return false;
}

// Ends the session with the reason on a thread of the live slot; returns at once.
void endLater(LiveRecord& s, const std::string& reason) {
  App* a = &s.a;
  // The thread's copy of this pointer keeps the record alive until endLive has returned, even if
  // the app has dropped the session by then.
  auto self = std::static_pointer_cast<LiveRecord>(s.shared_from_this());
  // Guards the making of the slot, so two endings at once share one. The caller must therefore not
  // hold a->mu.
  std::lock_guard lk(a->mu);
  if (!a->liveSlot) a->liveSlot = std::make_shared<LiveSlot>();
  a->liveSlot->spawn([a, self, reason] { endLive(*a, self, reason); });
}

// The callbacks hold s by plain reference because the record owns the workers through s.learning;
// a shared pointer back would be a cycle that frees neither. The state must live as long as the
// host, which holds its address.
LearnHost learnHost(LiveRecord& s, struct LearnState& state, const WatchSystem& sys) {
  LearnHost h;
  h.mu = &s.mu;
  h.state = &state;
  h.clock = &s.a.clock();
  h.log = s.a.log;
  h.game = s.game;
  h.procsLocked = [&s] { return s.procs; };
  h.wholeLocked = [&s] { return wholeLocked(s); };
  h.running = sys.running;
  h.watch = sys.watch;
  h.tunneled = [&s](const IPAddr& addr) { return s.sess->Tunneled(addr); };
  h.setHold = [&s](const std::vector<IPAddr>& held) { return s.sess->SetHold(held); };
  h.learn = [a = &s.a](const ContextPtr& ctx, const apitypes::LearnRequest& req) {
    return learnCall(*a, ctx, [&](const Context& c) { return a->api->Learn(c, req); });
  };
  h.event = [&s](const std::string& kind, const std::string& text, const std::string& note) {
    s.event(kind, text, note);
  };
  return h;
}

// Call it once l.learn is made: the two callbacks that reach live learning are set from that
// pointer and stay unset when it is null.
WholeHost wholeHost(LiveRecord& s, liveLearning& l, const WatchSystem& sys) {
  WholeHost h;
  App* a = &s.a;
  h.mu = &s.mu;
  h.whole = &l.whole;
  h.learn = &l.state;
  h.clock = &a->clock();
  h.log = a->log;
  h.game = s.game;
  h.procsLocked = [&s] { return s.procs; };
  h.rulesLocked = [&s] { return s.rulesLocked(); };
  h.programsLocked = [&s] { return s.programs; };
  // wholeLocked reads this same list, so a game's process taken out here no longer counts as
  // tunneled whole at the next check.
  h.setProgramsLocked = [&s](std::vector<std::string> p) { s.programs = std::move(p); };
  h.exitLocked = [&s] { return s.view.Exit; };
  h.exitCityLocked = [&s] { return s.view.ExitCity; };
  h.pingTargetLocked = [&s] { return s.targetAddr; };
  // Sets the target alone; s.activeFrom, which marks where the measured region began, is moved by
  // pingRegionLocked.
  h.setPingTargetLocked = [&s](AddrPort t) { s.targetAddr = t; };
  h.nameLocked = [&s](const std::string& app, const std::string& name) { s.names[app] = name; };
  h.running = sys.running;
  h.pids = sys.pids;
  // The filter picks flows by process id; the session's counts are copied into a map of the
  // watcher's own type, keyed by destination.
  h.pickedUDP = [&s](const std::function<bool(std::uint32_t)>& filter) {
    FlowMap out;
    for (const auto& [dst, c] : s.sess->PickedUDPOf(filter)) out[dst] = FlowCount{c.Sent, c.Got};
    return out;
  };
  h.follow = [&s](const std::vector<IPAddr>& addrs) { return s.sess->Follow(addrs); };
  h.pick = [&s](const std::vector<std::string>& programs) { return s.sess->Pick(programs); };
  h.apps = [&s] { return s.sess->Apps(); };
  h.refreshApps = [&s](const Context& ctx, const std::vector<apitypes::AppTarget>& keep,
                       const std::optional<std::vector<apitypes::AppTarget>>& apps) {
    return s.sess->RefreshApps(ctx, keep, apps);
  };
  h.gameRules = [a](const ContextPtr& ctx, const std::string& id) { return a->catalog->gameRules(ctx, id); };
  h.applyRoutes = [&s](const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after) {
    adaptiveOf(s)->applyRoutes(before, after);
  };
  // A raw pointer will do: learn and the follower holding this host belong to the same
  // liveLearning, and the follower is destroyed first.
  if (LiveLearn* learn = l.learn.get()) {
    h.holdServers = [learn](MonoTime now) { learn->hold(now); };
    h.reportServers = [learn](const ContextPtr& ctx, const std::string& process,
                              const std::vector<apitypes::LearnedTarget>& targets) { learn->report(ctx, process, targets); };
  }
  h.event = [&s](const std::string& kind, const std::string& text, const std::string& note) {
    s.event(kind, text, note);
  };
  h.endLive = [&s](const std::string& reason) { endLater(s, reason); };
  return h;
}

// The ping follows the game to its active region's target, and the match
// report measures that region from the next second on. s.mu held.
void pingRegionLocked(LiveRecord& s, AddrPort t) {
  // The size of the history is the index of the next sample: with 120 samples stored (0 to 119),
  // activeFrom becomes 120 and the older ones stay out of the measure. The comparison has to come
  // before the assignment below, and setting the same target again leaves the start where it was.
  if (t != s.targetAddr) s.activeFrom = s.history.all().size();
  s.targetAddr = t;
}

LockHost lockHost(LiveRecord& s) {
  LockHost h;
  h.mu = &s.mu;
  h.state = &s.routes;
  h.log = s.a.log;
  h.rulesLocked = [&s] { return s.rulesLocked(); };
  h.pingTargetLocked = [&s](AddrPort t) { pingRegionLocked(s, t); };
  // Rebuilds the list that routeHost's serverLocked searches, so a region the lock has just opened
  // can be found there, and a closed one drops out.
  h.setServersLocked = [&s](const std::vector<apitypes::AppRoute>& routes) {
    s.servers = serversOf(s.rulesLocked(), routes);
  };
  h.response = [&s] { return s.sess->Response(); };
  h.apps = [&s] { return s.sess->Apps(); };
  h.refreshApps = [&s](const Context& ctx, const std::vector<apitypes::AppTarget>& keep,
                       const std::optional<std::vector<apitypes::AppTarget>>& apps) {
    return s.sess->RefreshApps(ctx, keep, apps);
  };
  // adaptiveOf is asked at the time of the call, not while the host is built: this host is made
  // inside routeHost, which adaptiveOf runs with s.mu held, and asking there would take the same
  // lock twice. For the same reason the callback must be called without s.mu.
  h.applyRoutes = [&s](const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after) {
    adaptiveOf(s)->applyRoutes(before, after);
  };
  h.event = [&s](const std::string& kind, const std::string& text, const std::string& note) {
    s.event(kind, text, note);
  };
  h.endLive = [&s](const std::string& reason) { endLater(s, reason); };
  return h;
}

GrowHost growHost(LiveRecord& s) {
  GrowHost h;
  App* a = &s.a;
  h.mu = &s.mu;
  h.game = s.game;
  // Both conditions count: a session that is automatic but locked answers false too.
  h.autoLocked = [&s] { return s.view.Auto && !s.view.Locked; };
  h.rulesLocked = [&s] { return s.rulesLocked(); };
  h.setRulesLocked = [&s](rules::Game g) { s.grown = std::move(g); };
  h.fetch = [a](const Context& ctx, const std::string& id, std::int64_t version) {
    return a->api->Rules(ctx, id, version);
  };
  // The estimate stored for this game was made with its earlier rules, so it is dropped. The inner
  // block frees a->mu before the catalog is called.
  h.cache = [a](const rules::Game& g) {
    {
      std::lock_guard lk(a->mu);
      a->cache.estimates.erase(g.ID);
    }
    if (a->catalog) {
      a->catalog->KeepRules(g);
      a->catalog->Forget();
    }
  };
  h.apps = [&s] { return s.sess->Apps(); };
  return h;
}

// After newer rules were routed: the session's servers follow the new reply,
// and each new server route of the game is announced.
void grewRoutes(LiveRecord& s, const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after) {
  std::vector<std::string> names;
  {
    // The servers, their count and the adaptive flag change under one lock, so a reader of the
    // view does not see a new count beside an old flag. Going from one server to two turns
    // Adaptive on in an automatic session.
    std::lock_guard lk(s.mu);
    s.servers = serversOf(s.rulesLocked(), after.Apps);
    s.view.Servers = static_cast<std::int64_t>(s.servers.size());
    s.view.Adaptive = s.view.Auto && s.servers.size() > 1;
    // The names are matched to the routes by position, so they are used only when both lists have
    // the same length. With three views and three routes there are three names; with two views and
    // three routes the list stays empty rather than naming the wrong region.
    if (s.view.Apps.size() == after.Apps.size())
      for (const auto& v : s.view.Apps) names.push_back(v.RegionName);
  }
  // Runs after the block above has released s.mu, as the city lookup and the events are called
  // without it.
  for (const auto& e : grewEvents(before, after, names, s.game, [a = &s.a](const std::string& id) { return a->city(id); })) {
    s.event("good", e.text, e.note);
    s.a.log.Info("live learning: new server of the game", {{"region", e.region}, {"exit", e.exit}});
  }
}

// adaptiveOf calls this with s.mu held, so building the host, including the lock and grow hosts
// inside it, may only store callbacks and must not run one that takes s.mu.
RouteHost routeHost(LiveRecord& s) {
  RouteHost h;
  App* a = &s.a;
  h.mu = &s.mu;
  h.state = &s.routes;
  h.clock = &a->clock();
  h.log = a->log;
  h.setPingTargetLocked = [&s](AddrPort t) { pingRegionLocked(s, t); };
  h.serverLocked = [&s](const std::string& region) -> std::optional<RegionRef> {
    for (const auto& r : s.servers)
      if (r.id == region) return RegionRef{.name = r.name, .target = r.target};
    return std::nullopt;
  };
  // The game is compared as well as the region because the views also hold other apps taken along:
  // a voice app's "eu" must not answer for the game's "eu". If several views match, the last one
  // counts.
  h.exitOfLocked = [&s](const std::string& region) -> std::optional<std::pair<std::string, std::string>> {
    std::optional<std::pair<std::string, std::string>> out;
    for (const auto& v : s.view.Apps)
      if (v.Game == s.game && v.Region == region) out = std::pair{v.Exit, v.ExitCity};
    return out;
  };
  // Works in three steps: copy the names and rules under s.mu, build the views without it, then
  // store them under it again. The returned region names are collected before the views are moved
  // away and keep the order of the views.
  h.rebuildViews = [&s, a](const std::vector<apitypes::AppRoute>& routes) {
    std::map<std::string, std::string> names;
    rules::Game g;
    {
      std::lock_guard lk(s.mu);
      names = s.names;
      g = s.rulesLocked();
    }
    auto views = appViews(g, names, routes, [a](const std::string& id) { return a->city(id); });
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v.RegionName);
    std::lock_guard lk(s.mu);
    s.view.Apps = std::move(views);
    return out;
  };
  h.edgeCityLocked = [&s] { return s.view.EdgeCity; };
  h.adaptiveLocked = [&s] { return s.view.Adaptive; };
  h.routeEdgeCity = [&s, a]() -> std::optional<std::string> {
    if (!s.sess) return std::nullopt;
    return a->city(s.sess->Route().Edge);
  };
  h.city = [a](const std::string& node) { return a->city(node); };
  h.response = [&s] { return s.sess->Response(); };
  h.packets = [&s] { return s.sess->Packets(); };
  h.refreshApps = [&s](const Context& ctx, const std::vector<apitypes::AppTarget>& keep,
                       const std::optional<std::vector<apitypes::AppTarget>>& apps) {
    return s.sess->RefreshApps(ctx, keep, apps);
  };
  h.logMinutes = [&s] {
    s.logSplit();
    s.logLive();
  };
  h.event = [&s](const std::string& kind, const std::string& text, const std::string& note) {
    s.event(kind, text, note);
  };
  h.endLive = [&s](const std::string& reason) { endLater(s, reason); };
  // The lock host is built once and shared by the copies of this callback, so a tick does not
  // build it again.
  h.stepLock = [lock = std::make_shared<LockHost>(lockHost(s))](const ContextPtr& ctx, MonoTime now) {
    stepLock(*lock, ctx, now);
  };
  // Only the pointer is copied under the lock; the listening itself, which may trace for a while,
  // runs without it, and the copy keeps the workers alive meanwhile. A session without live
  // learning does nothing here.
  h.listen = [&s](const ContextPtr& ctx) {
    std::shared_ptr<liveLearning> l;
    {
      std::lock_guard lk(s.mu);
      l = s.learning;
    }
    if (l) l->learn->listen(ctx);
  };
  h.grownApps = [grow = std::make_shared<GrowHost>(growHost(s))](const ContextPtr& ctx, bool& grew) {
    return desktop::grownApps(*grow, ctx, grew);
  };
  h.grew = [&s](const apitypes::ConnectResponse& before, const apitypes::ConnectResponse& after) {
    grewRoutes(s, before, after);
  };
  // The zero goes into the session's own copy of the rules, made here if there is none yet; s.g
  // keeps the version it started with.
  h.forgetRulesVersionLocked = [&s] {
    if (!s.grown) s.grown = s.g;
    s.grown->Version = 0;
  };
  return h;
}

}  // namespace

// The lock covers both the check and the making, so whichever task comes first makes the object
// and the others get the same one. Call it without s.mu held.
std::shared_ptr<AdaptiveRouting> adaptiveOf(LiveRecord& s) {
  std::lock_guard lk(s.mu);
  if (!s.adaptive) s.adaptive = std::make_shared<AdaptiveRouting>(routeHost(s));
  return s.adaptive;
}

void plugAdaptive(LiveEnv& env) {
  env.tasks.push_back([](LiveRecord& s, const ContextPtr& ctx) { adaptiveOf(s)->track(ctx); });
  env.tasks.push_back([](LiveRecord& s, const ContextPtr& ctx) { adaptiveOf(s)->adapt(ctx); });
}

// The defaults are filled in first because the lambdas further down copy sys; a member set after
// that would not reach them.
void plugWatchers(LiveEnv& env, WatchSystem sys) {
  if (!sys.adapters) sys.adapters = [] { return NewNetAdapters(); };
  if (!sys.wlan) sys.wlan = [] { return std::shared_ptr<WLAN>(NewWLAN()); };
  if (!sys.setPriority)
    sys.setPriority = [](App& a) {
      // The context derives from the app's tasks, so their end also ends a setting still under
      // way; cancel releases it once the call is back.
      auto [ctx, cancel] = Context::WithCancel(a.tasks());
      auto r = setGamePriority(a.sys(), *ctx, exePath());
      cancel();
      return r;
    };
  if (!sys.clearPriority) sys.clearPriority = [](App& a, const Context& ctx) { return clearGamePriority(a.sys(), ctx); };

  if (!sys.watch)
    sys.watch = [](const ContextPtr& ctx, const std::string& name, Duration d) {
      return learn::Watch(ctx, name, d, kMinFlowPackets);  // a trace that cannot see them turns live learning off
    };
  if (!sys.running) sys.running = [](const std::string& name) { return !learn::pidsNamed(name).empty(); };
  if (!sys.pids)
    sys.pids = [](const std::vector<std::string>& names) {
      const learn::PIDSet ids = learn::PIDs(names);
      return std::set<std::uint32_t>(ids.begin(), ids.end());
    };

  if (!env.preListen)
    env.preListen = [sys](LiveRecord& s) -> std::function<std::vector<IPAddr>()> {
      auto l = std::make_shared<liveLearning>();
      LearnHost lh = learnHost(s, l->state, sys);
      // A raw pointer, since l owns the worker that holds this callback and a shared one would
      // keep l alive forever. follow is still null here; it is made two lines down, before
      // preListen can lead to a call.
      lh.follow = [f = l.get()](const ContextPtr& ctx) { f->follow->listenWhole(ctx); };
      l->learn = std::make_unique<LiveLearn>(std::move(lh));
      l->follow = std::make_unique<WholeFollow>(wholeHost(s, *l, sys));
      {
        std::lock_guard lk(s.mu);
        s.learning = l;  // before the connect: no task reads it yet
      }
      auto source = l->learn->preListen();
      // No source means nothing to listen to before the connect, but the workers stay in
      // s.learning for the adaptive loop's ticks.
      if (!source) return {};
      // Holding l keeps the workers alive for as long as the caller keeps the function.
      return [l, source] { return source(); };
    };
  if (!env.heldMatch)
    env.heldMatch = [](LiveRecord& s, const apitypes::ConnectResponse& reply) {
      if (s.learning) s.learning->learn->heldMatch(reply);
    };
  // Comes after the defaults, as this part calls sys.adapters and sys.wlan without checking that
  // they are set.
  plugHomeWiFi(env, sys);
}

void plugLine(LiveEnv& env, WatchSystem sys) {
  if (!sys.adapters) sys.adapters = [] { return NewNetAdapters(); };
  if (!sys.talkers)
    sys.talkers = [](const ContextPtr& ctx, Duration window, const std::vector<std::string>& exclude) {
      return learn::Talkers(ctx, window, exclude);
    };
  env.tasks.push_back([sys](LiveRecord& s, const ContextPtr& ctx) {
    auto l = std::make_shared<liveLine>();
    // Opened once for the whole watch and shared with the counter callback below, which answers
    // nullopt when there is no adapter list.
    auto adapters = std::shared_ptr<NetAdapters>(sys.adapters());
    LineHost h;
    h.mu = &s.mu;
    h.state = &l->state;
    h.clock = &s.a.clock();
    h.log = s.a.log;
    h.luidLocked = [&s] { return s.home.adapter; };
    h.homeNowLocked = [&s] { return s.homeState.now; };
    // A view into the history, not a copy, so it is good only while s.mu is held.
    h.samplesLocked = [&s] { return std::span<const LiveSample>(s.history.all()); };
    h.wifiLocked = [&s] { return wifiOfLocked(s); };
    h.slowedLocked = [&s] { return !s.slowed.empty(); };
    h.procsLocked = [&s] { return s.procs; };
    h.adapterBytes = [adapters](std::uint64_t luid) -> std::optional<AdapterCounters> {
      if (!adapters) return std::nullopt;
      return desktop::adapterBytes(*adapters, luid);
    };
    h.tunnelStats = [&s] { return s.sess->Stats(); };
    h.talkers = sys.talkers;
    h.event = [&s](const std::string& kind, const std::string& text, const std::string& note) {
      s.event(kind, text, note);
    };
    l->watch = std::make_unique<LineWatch>(std::move(h));
    // Without the adapter's counters the session has no line watch.
    if (!l->watch->begin()) return;
    {
      std::lock_guard lk(s.mu);
      // Set only after begin has succeeded, so the match part and the page view below find no line
      // in a session without counters. The record's share also keeps the state readable after the
      // task has ended, when the match report is made.
      s.line = l;
    }
    l->watch->run(ctx);
  });
  env.matchParts.push_back([](LiveRecord& s, MatchInput& in) {
    if (!s.line) return;
    const LineState& l = s.line->state;
    in.bgMaxDown = l.bgMaxDown;
    in.bgMaxUp = l.bgMaxUp;
    in.bgBusyS = l.bgBusyS;
    in.bgApps = l.bgApps;
  });
  if (!env.lineViewLocked)
    env.lineViewLocked = [](LiveRecord& s) -> RawJSON {
      if (!s.line) return RawJSON{};
      // Works on a copy: Slowed is filled in from the session at the time of asking, and the
      // watch's own state stays as it is.
      LineView v = s.line->state.line;
      v.Slowed = !s.slowed.empty();
      return RawJSON{ToJSON(v)};
    };
}

}  // namespace velmo::desktop
