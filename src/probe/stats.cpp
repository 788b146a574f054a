/*
 * Turns probe samples into loss, latency and jitter figures. Summarize orders its own copy by
 * sequence number, takes the round trips of the samples not lost, and computes jitter before it
 * sorts them by value for the percentiles. The collector locks only to add or copy samples, so the
 * arithmetic runs outside the lock.
 */
#include "probe/stats.h"

#include <algorithm>
#include <cmath>

namespace velmo::probe {

namespace {

// Interpolates linearly between the two nearest ranks; sorted must be ascending and not empty. For
// 10, 20, 30, 40 and q 0.95, p is 2.85, giving 30 + 0.85 * 10 = 38.5.
double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.size() == 1) return sorted[0];
  double p = static_cast<double>(sorted.size() - 1) * q;
  auto lo = static_cast<std::size_t>(std::floor(p));
  auto hi = static_cast<std::size_t>(std::ceil(p));
  return sorted[lo] + (p - std::floor(p)) * (sorted[hi] - sorted[lo]);
}

}  // namespace

Summary Summarize(std::vector<Sample> samples) {
  Summary s;
  if (samples.empty()) return s;
  s.Sent = static_cast<int>(samples.size());
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.Seq < b.Seq; });
  std::vector<double> ms;
  ms.reserve(samples.size());
  for (const auto& x : samples)
    if (!x.Lost) ms.push_back(static_cast<double>(x.RTT.count()) / 1e6);
  s.Received = static_cast<int>(ms.size());
  s.LossPct = 100.0 * (s.Sent - s.Received) / s.Sent;
  // With every sample lost the times stay zero; going on would divide by zero.
  if (ms.empty()) return s;

  double n = static_cast<double>(ms.size());
  if (ms.size() > 1) {
    double d = 0;
    for (std::size_t i = 1; i < ms.size(); ++i) d += std::abs(ms[i] - ms[i - 1]);
    s.JitterMs = d / (n - 1);
  }
  double sum = 0;
  for (double v : ms) sum += v;
  s.MeanMs = sum / n;
  double sq = 0;
  for (double v : ms) sq += (v - s.MeanMs) * (v - s.MeanMs);
  s.StdDevMs = std::sqrt(sq / n);

  std::sort(ms.begin(), ms.end());
  s.MinMs = ms.front();
  s.MaxMs = ms.back();
  s.MedianMs = Percentile(ms, 0.5);
  s.P95Ms = Percentile(ms, 0.95);
  s.P99Ms = Percentile(ms, 0.99);
  for (double v : ms)
    if (v > s.MedianMs + 30) ++s.Spikes;
  return s;
}

void Collector::Add(const Sample& s) {
  std::lock_guard lk(mu_);
  samples_.push_back(s);
}

std::vector<Sample> Collector::Samples() const {
  std::lock_guard lk(mu_);
  return samples_;
}

Summary Collector::Summary() const { return Summarize(Samples()); }

}  // namespace velmo::probe
