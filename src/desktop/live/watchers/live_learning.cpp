/*
 * Turns a short trace of the game's traffic into two results: addresses to keep out of the tunnel
 * and targets to report to the service. A listen tick traces, filters the flows, stamps the
 * addresses in the shared direct map, passes the unexpired ones to setHold and then reports.
 * preListen feeds the same map before the session starts, and heldMatch compares that map with a
 * connect reply. The host's mutex guards the state and is released before traces, requests and
 * events, so slow calls do not hold it.
 */
#include "desktop/live/watchers/live_learning.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "base/detached.h"
#include "base/strings.h"
#include "rules/classes.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

Outside outsideTunnel(const std::vector<learn::Found>& found, const std::function<bool(const IPAddr&)>& tunneled) {
  Outside out;
  for (const auto& f : found) {
    const IPAddr a = f.Addr.Addr().Unmap();
    const std::uint16_t port = f.Addr.Port();
    if (f.Proto != "udp" || f.Packets < kMinFlowPackets || !a.Is4()) continue;
    if (!rules::LearnSkip(a, port, f.Proto).empty() || rules::IsWeb(f.Proto, port) || !rules::IsPublic(a)) continue;
    if (tunneled && tunneled(a)) continue;
    // Addresses are deduplicated but targets are not: one server on ports 27015 and 27016 gives
    // one address and two targets.
    if (std::find(out.addrs.begin(), out.addrs.end(), a) == out.addrs.end()) out.addrs.push_back(a);
    out.targets.push_back({AddrPort(a, port), "udp"});
  }
  return out;
}

std::vector<IPAddr> heldLocked(struct LearnState& s, MonoTime now) {
  std::vector<IPAddr> out;
  for (auto it = s.direct.begin(); it != s.direct.end();) {
    if (now - it->second > kHeldFor) {
      // erase returns the next iterator, so only the other branch advances it. The comparison is
      // strict: an entry exactly 90 s old stays.
      it = s.direct.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

std::string foundText(const std::vector<apitypes::LearnedNet>& added) {
  std::vector<std::string> labels;
  for (const auto& n : added) {
    std::string label = n.City;
    if (!n.Provider.empty()) label = Cat(n.City, " · ", n.Provider);
    // With no city and the provider "Valve" the joined label starts with the separator, which is
    // cut to leave "Valve".
    if (label.starts_with(" · ")) label = label.substr(std::string_view(" · ").size());
    if (label.empty() || std::find(labels.begin(), labels.end(), label) != labels.end()) continue;
    labels.push_back(label);
  }
  // The plural depends on the number of networks, not of distinct labels: two networks in one city
  // give the plural title with one label.
  std::string text = added.size() >= 2 ? texts::kFoundServers
                                       : texts::kFoundServer;
  if (!labels.empty()) {
    text += ": ";
    for (std::size_t i = 0; i < labels.size(); ++i) text += (i ? ", " : "") + labels[i];
  }
  return text;
}

namespace {

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// The swap works on the finished title, so the kWentPast phrases must match the wording inside the
// kFoundServer titles exactly; a phrase that is not found leaves the text as it is.
std::string wholeFoundText(const std::vector<apitypes::LearnedNet>& added) {
  std::string s = foundText(added);
  s = ReplaceFirst(std::move(s), texts::kWentPastOne, texts::kNewOne);
  return ReplaceFirst(std::move(s), texts::kWentPastMany, texts::kNewMany);
}

std::optional<IPAddr> heldInTunnel(const std::vector<IPAddr>& held, bool whole, const std::vector<Prefix>& allowed) {
  for (const auto& a : held) {
    if (whole) return a;
    for (const auto& p : allowed)
      if (p.Contains(a)) return a;
  }
  return std::nullopt;
}

// Starts the trace as a detached task and returns at once with a function that collects the result
// later. Without a running process the returned function itself is empty, so callers test it
// before calling.
std::function<std::vector<IPAddr>()> LiveLearn::preListen() {
  std::vector<std::string> procs;
  {
    std::lock_guard lk(*h_.mu);
    if (h_.procsLocked) procs = h_.procsLocked();
  }
  const std::string name = tracedName(procs, h_.running);
  if (name.empty()) return {};

  // The trace's one list; the trace's task ends on its own, whoever waits.
  struct Slot {
    std::mutex mu;
    std::optional<std::vector<IPAddr>> list;
    ContextPtr arrived;
    CancelFunc signal;
  };
  // The task and the returned function share the slot, so either may outlive the other. The task
  // captures copies of watch and log and never this.
  auto slot = std::make_shared<Slot>();
  std::tie(slot->arrived, slot->signal) = Context::WithCancel(Context::Background());
  StartDetached([slot, name, watch = h_.watch, log = h_.log] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kPreListenLimit);
    std::vector<learn::Found> found;
    if (auto r = watch(ctx, name, kListenTrace)) {
      found = std::move(*r);
    } else {
      log.Info("live learning: the game before the start", {{"error", r.error()}});
    }
    cancel();
    auto out = outsideTunnel(found, [](const IPAddr&) { return false; });
    std::lock_guard lk(slot->mu);
    // The list is stored before the signal, so a reader woken by the signal finds it filled.
    slot->list = std::move(out.addrs);
    slot->signal();
  });
  // The 5 s wait counts from here, not from the call of the returned function: a caller that comes
  // 4 s later waits at most 1 s more.
  const MonoTime t0 = h_.clock->Now();

  auto once = std::make_shared<std::optional<std::vector<IPAddr>>>();
  return [this, slot, t0, once]() -> std::vector<IPAddr> {
    // The first answer is final, even an empty one after a timeout; later calls neither wait nor
    // stamp the addresses again.
    if (*once) return **once;
    h_.clock->SleepUntil(*slot->arrived, t0 + kPreListenWait);
    std::vector<IPAddr> list;
    {
      std::lock_guard lk(slot->mu);
      if (slot->list) list = *slot->list;
    }
    {
      std::lock_guard lk(*h_.mu);
      const MonoTime now = h_.clock->Now();
      for (const auto& a : list) h_.state->direct[a] = now;
    }
    *once = list;
    return list;
  };
}

void LiveLearn::heldMatch(const apitypes::ConnectResponse& reply) {
  std::vector<IPAddr> held;
  bool whole = false;
  {
    std::lock_guard lk(*h_.mu);
    for (const auto& [a, _] : h_.state->direct) held.push_back(a);
    whole = h_.wholeLocked && h_.wholeLocked();
  }
  auto a = heldInTunnel(held, whole, reply.AllowedIPs);
  if (!a) return;
  h_.event("info", texts::kMatchUntouched, texts::kMatchUntouchedNote);
  h_.log.Info("live learning: the match going on stays on its path", {{"server", *a}});
}

void LiveLearn::listen(const ContextPtr& ctx) {
  bool whole = false, off = false;
  std::vector<std::string> procs;
  {
    std::lock_guard lk(*h_.mu);
    whole = h_.wholeLocked && h_.wholeLocked();
    off = h_.state->listenOff || h_.state->straight;
    if (h_.procsLocked) procs = h_.procsLocked();
  }
  // While the game goes whole, follow takes the entire tick: nothing is traced and setHold is not
  // called.
  if (whole) {
    if (h_.follow) h_.follow(ctx);
    return;
  }
  const std::string name = off ? std::string() : tracedName(procs, h_.running);
  if (name.empty()) {
    // hold runs even when nothing was traced, because it is what expires old servers; without it
    // they would stay held after the game ends.
    hold(h_.clock->Now());
    return;
  }
  auto found = h_.watch(ctx, name, kListenTrace);
  if (!found && learn::IsNoRunningProcess(found.error())) {
    hold(h_.clock->Now());
    return;
  }
  // Checked before the general error branch, so that a trace failing because of cancellation does
  // not switch listening off.
  if (ctx->Done()) {
    hold(h_.clock->Now());
    return;
  }
  if (!found) {
    h_.log.Warn("live learning off", {{"error", found.error()}});
    {
      std::lock_guard lk(*h_.mu);
      // From now on ticks skip the trace and only hold, for as long as this flag stays set.
      h_.state->listenOff = true;
    }
    hold(h_.clock->Now());
    return;
  }
  const MonoTime now = h_.clock->Now();
  const Outside out = outsideTunnel(*found, h_.tunneled);
  std::vector<apitypes::LearnedTarget> targets;
  {
    std::lock_guard lk(*h_.mu);
    // Stamping comes before hold(now), so servers found in this tick are already in the list it
    // passes on.
    for (const auto& a : out.addrs) h_.state->direct[a] = now;
    targets = reportRuleLocked(*h_.state, out.targets, now);
  }
  hold(now);
  if (!targets.empty()) report(ctx, name, targets);
}

void LiveLearn::hold(MonoTime now) {
  std::vector<IPAddr> held;
  {
    std::lock_guard lk(*h_.mu);
    held = heldLocked(*h_.state, now);
  }
  auto r = h_.setHold(held);
  if (!r) {
    h_.log.Warn("live learning: hold", {{"error", r.error()}});
    return;
  }
  if (!*r) return;
  std::string list;
  for (const auto& a : held) list += list.empty() ? a.ToString() : Cat(",", a);
  h_.log.Info("live learning: servers held out of the tunnel", {{"servers", list}});
}

void LiveLearn::report(const ContextPtr& ctx, const std::string& process,
                       const std::vector<apitypes::LearnedTarget>& targets) {
  apitypes::LearnRequest req;
  req.Process = process;
  req.Game = h_.game;
  req.Targets = targets;
  req.Live = true;
  auto r = h_.learn(ctx, req);
  if (!r) {
    h_.log.Warn("live learning: report", {{"game", h_.game}, {"servers", targets.size()}, {"error", r.error()}});
    return;
  }
  bool whole = false;
  {
    std::lock_guard lk(*h_.mu);
    // Read again after the request, which ran without the lock, since the mode may have changed
    // meanwhile and decides the event's wording.
    whole = h_.wholeLocked && h_.wholeLocked();
  }
  h_.log.Info("live learning", {{"game", h_.game},
                                {"servers", targets.size()},
                                {"added", r->Added.size()},
                                {"waiting", r->Waiting},
                                {"whole", whole}});
  if (r->Added.empty()) return;
  if (whole)
    h_.event("info", wholeFoundText(r->Added), texts::kLearnedWhole);
  else
    h_.event("info", foundText(r->Added), texts::kLearnedAdded);
}

}  // namespace velmo::desktop
