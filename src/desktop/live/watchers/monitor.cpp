/*
 * Pings the session's live target once a period, through the tunnel and straight, together with
 * the home gateway. run calls begin, then a tick per period, then end. A tick reads the target,
 * remakes the pingers if it changed, sends the pings at once and hands the sample to the session.
 * The counter seq_ numbers the pings and also marks where a target or a quiet spell began. A
 * target that proves unmeasurable is not recorded, and one answering only straight may be
 * replaced.
 */
#include "desktop/live/watchers/monitor.h"

#include "base/bounded.h"

namespace velmo::desktop {

PingMonitor::PingMonitor(MonitorSession& s, MonitorOptions o) : s_(s), o_(std::move(o)) {
  if (!o_.clock) o_.clock = &SystemClock();
}

PingMonitor::~PingMonitor() { end(); }

void PingMonitor::begin() {
  if (o_.gateway.IsValid() && o_.homePinger) {
    auto p = o_.homePinger(o_.gateway, o_.src);
    if (p) {
      home_ = std::move(*p);
    } else {
      o_.log.Warn("home ping unavailable", {{"error", p.error()}});
    }
  }
  o_.log.Info("home network", {{"link", o_.link}, {"gateway", o_.gateway}, {"router", o_.router}});
}

void PingMonitor::remake() {
  // Both old pingers go first, so a missing target or a failed creation leaves an empty slot, not
  // a pinger for the previous target.
  tunnel_.reset();
  direct_.reset();
  if (!o_.livePinger || !inUse_.Addr().IsValid()) return;
  if (auto p = o_.livePinger(inUse_, o_.tunnelSrc)) {
    tunnel_ = std::move(*p);
  } else {
    o_.log.Warn("live ping through the tunnel unavailable", {{"error", p.error()}});
  }
  if (o_.src.IsValid()) {
    if (auto p = o_.livePinger(inUse_, o_.src)) {
      direct_ = std::move(*p);
    } else {
      o_.log.Warn("live direct ping unavailable", {{"error", p.error()}});
    }
  }
}

void PingMonitor::tick() {
  const AddrPort t = s_.target();
  if (t.Addr() != inUse_.Addr() || t.Port() != inUse_.Port()) {
    inUse_ = t;
    // Numbers up to this one belong to the previous target; lateAfter later gets the mark for
    // sorting late answers.
    changedAt_ = seq_.load();
    lastUnrecorded_ = changedAt_;
    remake();
    o_.log.Info("live ping", {{"target", inUse_.Addr()}, {"udp_port", inUse_.Port()}, {"direct_from", o_.src}});
    pings_ = 0;
    answered_ = false;
    silent_ = 0;
    tunnelEver_ = directEver_ = false;
    replaceTried_ = false;
  } else if (inUse_.Port() != 0 && pings_ >= 10) {
    // UDP echo sockets are made anew every 10 pings.
    remake();
    pings_ = 0;
  }

  if (!inUse_.Addr().IsValid()) {
    if (!noTargetLogged_ && !o_.programs) o_.log.Warn("no ICMP target for the live ping");
    noTargetLogged_ = true;
    return;
  }

  const std::uint64_t seq = ++seq_;
  LivePinger* home = s_.homeSilent() ? nullptr : home_.get();
  // The three pings at once, each on its own pinger. A thread the system
  // refuses leaves its ping to the threads that run: the tick is slower,
  // never the end of the program.
  std::optional<double> o, d, h;
  LivePinger* const pingers[] = {tunnel_.get(), direct_.get(), home};
  std::optional<double>* const answers[] = {&o, &d, &h};
  (void)ForEachBounded(3, 3, [&](std::size_t i) { *answers[i] = pingWith(pingers[i], seq); });
  // A direct answer faster than kMinDirectMs counts as none, both in the sample and in directNow.
  if (d && *d < kMinDirectMs) d.reset();

  LiveHistory::Late late{lateOf(tunnel_.get()), lateOf(direct_.get()), lateOf(home)};

  const bool tunnelNow = o || !late.o.empty();
  const bool directNow = d || !late.d.empty();
  if (tunnelNow || directNow) {
    answered_ = true;
    silent_ = 0;
  } else if (!answered_) {
    ++silent_;
  }
  tunnelEver_ = tunnelEver_ || tunnelNow;
  directEver_ = directEver_ || directNow;
  ++pings_;

  // The first ping after a change has the number changedAt_ + 1, so this can first hold on the
  // target's kQuiet-th ping.
  if (!tunnelEver_ && directEver_ && seq >= changedAt_ + kQuiet) {
    lastUnrecorded_ = seq;
    if (replaceTried_) return;
    replaceTried_ = true;
    if (auto alt = s_.standIn(inUse_.Addr())) {
      o_.log.Info("live ping: the target answers only straight, the city's target stands in",
                  {{"target", inUse_.Addr()}, {"stand_in", alt->Addr()}});
      s_.setTarget(*alt);
      if (s_.whole()) {
        if (auto r = s_.follow(alt->Addr()); !r) o_.log.Warn("live ping: follow the stand-in", {{"error", r.error()}});
      }
    } else {
      o_.log.Info("live ping: the target answers only straight, nothing to measure", {{"target", inUse_.Addr()}});
    }
    return;
  }
  // Concerns only a target that has not answered yet. One that answered and then fell silent is
  // still recorded, with empty values. The equality below logs the fact once.
  if (!answered_ && silent_ >= kQuiet) {
    lastUnrecorded_ = seq;
    if (silent_ == kQuiet)
      o_.log.Info("live ping: the target answers no ping, nothing to measure",
                  {{"target", inUse_.Addr()}, {"udp_port", inUse_.Port()}});
    return;
  }

  late.o = lateAfter(std::move(late.o), lastUnrecorded_);
  late.d = lateAfter(std::move(late.d), lastUnrecorded_);
  late.h = lateAfter(std::move(late.h), lastUnrecorded_);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(o_.clock->Wall().time_since_epoch()).count();
  s_.record(LiveSample{now, o, d, h}, seq, late, h.has_value());
  if (seq % 10 == 0) s_.checkHome(now);
}

void PingMonitor::end() {
  tunnel_.reset();
  direct_.reset();
  home_.reset();
}

void PingMonitor::run(const Context& ctx) {
  begin();
  MonoTime next = o_.clock->Now() + kPeriod;
  while (o_.clock->SleepUntil(ctx, next)) {
    if (ctx.Done()) break;
    tick();
    next += kPeriod;
    // After a tick longer than a period the missed slots are dropped: the next tick comes at once,
    // without a burst to catch up.
    if (const MonoTime now = o_.clock->Now(); next < now) next = now;
  }
  end();
}

}  // namespace velmo::desktop
