/*
 * Turns the samples of a live session into figures. Column cuts one round trip out of the samples,
 * pingStats reduces such a series to rounded statistics, and jump judges those. summarize walks
 * whole samples and leaves its figures unrounded, while minuteLine gathers the newest minute and
 * hands it to spread and lossText for logMinute to write. No state is kept between calls, but
 * jitter and the minute's cut both rely on samples in time order.
 */
#include "desktop/live/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmo::desktop {

PingSeries Column(std::span<const LiveSample> samples, std::optional<double> LiveSample::*col) {
  PingSeries out;
  out.reserve(samples.size());
  for (const auto& s : samples) out.push_back(s.*col);
  return out;
}

double round1(double v) { return std::round(v * 10) / 10; }

apitypes::PingStats pingStats(const PingSeries& series) {
  apitypes::PingStats st;
  const std::size_t n = series.size();
  st.Samples = static_cast<std::int64_t>(n);
  std::vector<double> got;
  got.reserve(n);
  for (const auto& v : series)
    if (v) got.push_back(*v);
  const std::size_t j = got.size();
  // Set before the early return, so a series with no answer still reports 100 while its other
  // figures keep their defaults.
  if (n > 0) st.LossPct = round1(static_cast<double>(n - j) / static_cast<double>(n) * 100);
  if (j == 0) return st;

  if (j >= 2) {
    double sum = 0;
    // Neighbours here are answered pings, even across a gap: 10, lost, 20, 16 gives changes of 10
    // and 4, a jitter of 7.
    for (std::size_t i = 1; i < j; ++i) sum += std::fabs(got[i] - got[i - 1]);
    st.JitterMs = round1(sum / static_cast<double>(j - 1));
  }

  std::vector<double> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  const double median = j % 2 == 1 ? sorted[j / 2] : (sorted[j / 2 - 1] + sorted[j / 2]) / 2;
  st.MedianMs = round1(median);
  // ceil(0.95 * j) - 1, in whole numbers so that no rounding of 0.95 moves it.
  const std::size_t p95 = (95 * j + 99) / 100 - 1;
  // With 20 answers the index is (1900 + 99) / 100 - 1 = 18, the 19th smallest; with one answer it
  // is 0.
  st.P95Ms = round1(sorted[p95]);

  // The 10 ms floor rules up to a median of 50; above that a fifth of the unrounded median takes
  // over. Only pings above the median can be spikes.
  const double margin = std::max(10.0, median / 5);
  for (double v : got)
    if (v - median >= margin) ++st.Spikes;
  return st;
}

bool jump(const apitypes::PingStats& s) { return s.P95Ms - s.MedianMs >= apitypes::SpikeMs(s.MedianMs); }

std::string spread(std::vector<double> values) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  const std::size_t k = values.size();
  auto at = [&](double frac) {
    // The index is cut down, not up as in pingStats: 20 values give index 10 for the middle, the
    // upper of the two, and index 19 for 0.95, the largest.
    auto i = static_cast<std::size_t>(static_cast<double>(k) * frac);
    return values[std::min(i, k - 1)];
  };
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.0f/%.0f/%.0f", at(0.5), at(0.95), values.back());
  return buf;
}

SummaryFigures summarize(std::span<const LiveSample> all) {
  SummaryFigures f;
  f.samples = static_cast<std::int64_t>(all.size());
  auto column = [&](std::optional<double> LiveSample::*col, double& avg, double& jit, double& loss) {
    double sum = 0, diffs = 0;
    std::size_t n = 0;
    std::optional<double> prev;
    for (const auto& s : all) {
      const auto& v = s.*col;
      // A lost ping leaves prev alone, so the next change is measured from the last answer before
      // the gap.
      if (!v) continue;
      sum += *v;
      if (prev) diffs += std::fabs(*v - *prev);
      prev = v;
      ++n;
    }
    if (n > 0) avg = sum / static_cast<double>(n);
    if (n > 1) jit = diffs / static_cast<double>(n - 1);
    if (!all.empty()) loss = static_cast<double>(all.size() - n) / static_cast<double>(all.size()) * 100;
  };
  column(&LiveSample::o, f.avgO, f.jitO, f.lossO);
  column(&LiveSample::d, f.avgD, f.jitD, f.lossD);
  return f;
}

std::span<const LiveSample> recent(std::span<const LiveSample> all, std::size_t n) {
  // This check also keeps the unsigned subtraction below from wrapping.
  if (all.size() <= n) return all;
  return all.subspan(all.size() - n);
}

namespace {

std::string lossText(std::int64_t seconds, std::size_t answered) {
  // Covers zero seconds too, as there are never more answers than samples, so the division below
  // is sound.
  if (answered == 0) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%",
                static_cast<double>(seconds - static_cast<std::int64_t>(answered)) / static_cast<double>(seconds) * 100);
  return buf;
}

}  // namespace

std::optional<MinuteLine> minuteLine(std::span<const LiveSample> all, std::int64_t nowMs) {
  const std::int64_t limit = nowMs - 60'000;
  std::int64_t seconds = 0;
  std::vector<double> o, d, h;
  // Stops at the first sample older than the limit; one exactly on it still counts. Each sample
  // stands for one second.
  for (auto it = all.rbegin(); it != all.rend() && it->t >= limit; ++it) {
    ++seconds;
    if (it->o) o.push_back(*it->o);
    if (it->d) d.push_back(*it->d);
    if (it->h) h.push_back(*it->h);
  }
  if (seconds == 0) return std::nullopt;
  MinuteLine m;
  m.seconds = seconds;
  // Both losses read the sizes before the vectors are moved into spread.
  m.lossVia = lossText(seconds, o.size());
  m.lossDirect = lossText(seconds, d.size());
  m.via = spread(std::move(o));
  m.direct = spread(std::move(d));
  m.home = spread(std::move(h));
  return m;
}

void logMinute(const Logger& log, const MinuteLine& m, std::string_view target, std::uint16_t udpPort) {
  log.Info("live ping minute", {{"target", target},
                                {"udp_port", udpPort},
                                {"seconds", m.seconds},
                                {"via", m.via},
                                {"direct", m.direct},
                                {"home", m.home},
                                {"loss_via", m.lossVia},
                                {"loss_direct", m.lossDirect}});
}

}  // namespace velmo::desktop
