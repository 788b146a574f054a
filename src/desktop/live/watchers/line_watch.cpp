/*
 * Measures the traffic that other programs put on the home line and warns when it disturbs the
 * game. run calls begin for the first counters, then tick on a fixed schedule; each tick turns the
 * change since the last stored reading into rates, so begin has to succeed first. tick updates the
 * shared LineState under the session's mutex and decides there whether to warn, but measures the
 * talkers and posts the event with the mutex released. The free functions hold the rules and
 * wording and keep no state.
 */
#include "desktop/live/watchers/line_watch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

double mbps(std::uint64_t adapterPrev, std::uint64_t adapterNow, std::uint64_t tunnelPrev, std::uint64_t tunnelNow,
            double seconds) {
  // The counters are unsigned, so a fall would wrap to a huge difference. The negated test also
  // rejects a NaN.
  if (!(seconds > 0) || adapterNow < adapterPrev || tunnelNow < tunnelPrev) return 0;
  // Subtracted as doubles, so a tunnel that moved more than the adapter gives a negative number.
  // For example, 2'500'000 less 1'250'000 bytes in 2 s is 5 Mbit/s.
  const double other = static_cast<double>(adapterNow - adapterPrev) - static_cast<double>(tunnelNow - tunnelPrev);
  if (other <= 0) return 0;
  return other * 8 / seconds / 1'000'000;
}

bool lineBusy(double down, double up, bool homeNow) {
  if (down >= 5 || up >= 2) return true;
  return homeNow && (down >= 1 || up >= 0.5);
}

namespace {

std::string NameOf(const learn::Talker& t) { return t.Name.empty() ? t.Exe : t.Name; }

std::string WholeText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

std::vector<std::string> topTalkers(const std::vector<learn::Talker>& list) {
  if (list.empty()) return {};
  // The list has to arrive busiest first; it is not sorted here.
  const std::uint64_t first = list[0].Down + list[0].Up;
  if (first < kTalkerMinBytes) return {};
  std::vector<std::string> out{NameOf(list[0])};
  // Multiplying avoids the truncation of an integer division: beside 300'000 bytes, 100'000 is
  // named and 99'999 (299'997) is not.
  if (list.size() > 1 && 3 * (list[1].Down + list[1].Up) >= first) out.push_back(NameOf(list[1]));
  return out;
}

bool gameSpiky(std::span<const LiveSample> all, std::size_t n) {
  const auto s = pingStats(Column(recent(all, n), &LiveSample::o));
  // Without answers there is no median, so a dead tunnel is not called spiky in spite of its full
  // loss.
  if (!(s.MedianMs > 0)) return false;
  return jump(s) || s.LossPct >= 5;
}

std::pair<std::string, std::string> lineWarning(const std::vector<learn::Talker>& list, bool slowed,
                                                const std::optional<WiFiLink>& wifi, double down, double up) {
  const auto names = topTalkers(list);
  std::string who = texts::kOtherPrograms;
  if (names.size() == 1) who = names[0];
  if (names.size() == 2) who = Cat(names[0], texts::kNamesAnd, names[1]);
  // Each direction is measured against its own busy limit, 2 up and 5 down. At 10 down and 4 up
  // both come to 2, and the tie goes to the download.
  const bool upload = up / 2 > down / 5;
  std::string verb = upload ? texts::kUploadsOne : texts::kDownloadsOne;
  if (names.size() != 1) verb = upload ? texts::kUploadsMany : texts::kDownloadsMany;
  // The line can be busy at 0.5 up, which would print as 0.
  const double shown = std::max(upload ? up : down, 1.0);
  std::string title = Cat(texts::kPingJumps, who, " ", verb, " ", WholeText(shown), texts::kMbps);
  std::string note;
  // Below both general limits, so the traffic is only a lot for this Wi-Fi.
  if (wifi && down < 5 && up < 2) {
    title += texts::kTooMuchForWifi;
    note = texts::kPauseOnWifi;
    if (const std::string s = wifi->summary(); !s.empty()) note += Cat(texts::kWifiNow, s, ".");
  } else {
    note = texts::kPauseOnSlowLine;
  }
  if (!names.empty()) {
    // A named program means the list is not empty. The first match below wins and replaces the
    // general note, so an uploading torrent client gets the torrent advice.
    const learn::Talker& top = list[0];
    const std::string exe = ToLower(top.Exe);
    if (top.Name == learn::kUpdatesName && slowed)
      note = texts::kUpdatesAlreadySlowed;
    else if (top.Name == learn::kUpdatesName)
      note = texts::kPostponeUpdates;
    else if (exe.starts_with("steam"))
      note = texts::kSteamPause;
    else if (exe.find("torrent") != std::string::npos)
      note = texts::kTorrentPause;
    else if (upload)
      note = texts::kUploadPause;
  }
  return {title, note};
}

bool LineWatch::begin() {
  {
    std::lock_guard lk(*h_.mu);
    luid_ = h_.luidLocked ? h_.luidLocked() : 0;
  }
  auto a = luid_ == 0 || !h_.adapterBytes ? std::nullopt : h_.adapterBytes(luid_);
  if (!a) return false;
  adapter_ = *a;
  if (auto t = h_.tunnelStats ? h_.tunnelStats() : Result<transport::Stats>(Fail(Errc::Unavailable, "no tunnel")))
    tunnel_ = *t;
  at_ = h_.clock->Now();
  return true;
}

void LineWatch::tick(const ContextPtr& ctx) {
  // Nothing is stored until both readings succeed, so after a failure the next tick covers the
  // whole longer interval.
  auto a = h_.adapterBytes(luid_);
  if (!a) return;
  auto t = h_.tunnelStats();
  if (!t) return;
  const MonoTime now = h_.clock->Now();
  const double seconds = std::chrono::duration<double>(now - at_).count();
  at_ = now;
  const double down = mbps(adapter_.in, a->in, tunnel_.RxBytes, t->RxBytes, seconds);
  const double up = mbps(adapter_.out, a->out, tunnel_.TxBytes, t->TxBytes, seconds);
  adapter_ = *a;
  tunnel_ = *t;

  bool warn = false;
  std::optional<WiFiLink> wifi;
  bool slowed = false;
  std::vector<std::string> exclude;
  {
    std::lock_guard lk(*h_.mu);
    LineState& s = *h_.state;
    const bool busy = lineBusy(down, up, h_.homeNowLocked && h_.homeNowLocked());
    s.line.DownMbps = round1(down);
    s.line.UpMbps = round1(up);
    s.line.Busy = busy;
    s.bgMaxDown = std::max(s.bgMaxDown, down);
    s.bgMaxUp = std::max(s.bgMaxUp, up);
    if (busy) s.bgBusyS += std::llround(seconds);
    busyRun_ = busy ? busyRun_ + 1 : 0;
    // Two busy ticks in a row are needed. The time of the warning is set under this same lock,
    // before the slow measurement of the talkers.
    if (busyRun_ >= 2 && (!s.bgWarned || now - *s.bgWarned >= kLineWarnEvery) && h_.samplesLocked &&
        gameSpiky(h_.samplesLocked(), kLineSpikeWindow)) {
      warn = true;
      s.bgWarned = now;
    }
    if (h_.wifiLocked) wifi = h_.wifiLocked();
    slowed = h_.slowedLocked && h_.slowedLocked();
    if (warn && h_.procsLocked) exclude = h_.procsLocked();
  }
  if (!warn) return;
  exclude.insert(exclude.begin(), selfExe());

  std::vector<learn::Talker> list;
  if (h_.talkers) {
    auto [tctx, cancel] = Context::WithTimeout(ctx, kTalkersLimit);
    auto r = h_.talkers(tctx, kTalkersWindow, exclude);
    cancel();
    if (!r) {
      // The warning still goes out, with an empty list and so without names.
      h_.log.Info("talkers", {{"error", r.error()}});
    } else {
      list = std::move(r->first);
      if (!r->second.Empty()) h_.log.Info("talkers", {{"error", r->second}});
    }
  }
  const auto names = topTalkers(list);
  if (!names.empty()) {
    std::lock_guard lk(*h_.mu);
    LineState& s = *h_.state;
    s.line.Apps = names;
    for (const auto& n : names)
      if (s.bgApps.size() < kMaxLineApps && std::find(s.bgApps.begin(), s.bgApps.end(), n) == s.bgApps.end())
        s.bgApps.push_back(n);
  }
  auto [title, note] = lineWarning(list, slowed, wifi, down, up);
  if (h_.event) h_.event("warn", title, note);
  std::string apps;
  for (const auto& n : names) apps += apps.empty() ? n : Cat(",", n);
  h_.log.Info("background traffic", {{"down_mbps", round1(down)}, {"up_mbps", round1(up)}, {"apps", apps}});
}

void LineWatch::run(const ContextPtr& ctx) {
  if (!begin()) return;
  MonoTime next = h_.clock->Now() + kLinePeriod;
  while (h_.clock->SleepUntil(*ctx, next)) {
    tick(ctx);
    next += kLinePeriod;
    // If the tick due at 2 s ends at 7 s, next goes from 4 to 8, staying on the same 2 s grid.
    const MonoTime now = h_.clock->Now();
    while (next <= now) next += kLinePeriod;  // ticks missed while measuring are not made up
  }
}

template <class IO>
void Visit(IO& io, LineView& r) {
  io("down_mbps", r.DownMbps);
  io("up_mbps", r.UpMbps);
  io("busy", r.Busy);
  io("apps", r.Apps, json::kOmitEmpty);
  io("slowed", r.Slowed);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::LineView)
