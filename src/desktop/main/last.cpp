/*
 * Turns a stopped session into the small card that the main screen goes on showing. rememberLast
 * gets the session's facts through the main screen's parts, lastCard merges them with the summary
 * JSON, and pingSeries thins each ping column to a short line. The finished card goes into the
 * saved state as JSON. Every early return on the way leaves the previously kept card in place.
 */
#include "desktop/main/last.h"

#include <algorithm>
#include <cmath>

#include "base/jsonx.h"

namespace velmo::desktop {

namespace {

double firstPositive(double a, double b) {
  if (a > 0) return a;
  if (b > 0) return b;
  return 0;
}

double number(const json::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

template <class IO>
void Visit(IO& io, LastView& r) {
  constexpr int O = json::kOmitEmpty;
  io("game", r.Game);
  io("name", r.Name);
  io("short", r.Short);
  io("hue", r.Hue);
  io("icon", r.Icon, O);
  io("at", r.At);
  io("duration_ms", r.DurationMs);
  io("via", r.Via);
  io("direct", r.Direct, O);
  io("loss", r.Loss);
  io("via_series", r.ViaSeries, O);
  io("dir_series", r.DirSeries, O);
  io("home_spiky", r.HomeSpiky, O);
  io("home_ms", r.HomeMs, O);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::LastView)

namespace velmo::desktop {

std::vector<double> pingSeries(std::span<const LiveSample> all, std::optional<double> LiveSample::*pick) {
  std::vector<double> out;
  if (all.empty()) return out;
  // Rounding the chunk size up keeps the points within kSeriesPoints: 200 samples give (200 + 89)
  // / 90 = 3 per chunk, so 67 points.
  const std::size_t chunk = std::max<std::size_t>(1, (all.size() + kSeriesPoints - 1) / kSeriesPoints);
  for (std::size_t i = 0; i < all.size(); i += chunk) {
    std::vector<double> got;
    for (std::size_t k = i; k < std::min(all.size(), i + chunk); ++k)
      if (const auto& v = all[k].*pick) got.push_back(*v);
    if (got.empty()) {
      out.push_back(out.empty() ? 0 : out.back());
      continue;
    }
    std::sort(got.begin(), got.end());
    out.push_back(round1(got[got.size() / 2]));
  }
  // A gap repeats the point before it, so a column without a single ping ends in 0 and leaves
  // here; find_if below would have nothing to dereference.
  if (out.back() == 0) return {};
  double first = *std::find_if(out.begin(), out.end(), [](double v) { return v > 0; });
  for (auto& v : out)
    if (v == 0) v = first;
  return out;
}

std::optional<LastView> lastCard(const SessionFacts& f, const RawJSON& summary) {
  if (f.all.size() < kCardSamples) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which the object check turns away.
  auto sum = json::Json::parse(summary.text, nullptr, false);
  if (!sum.is_object()) return std::nullopt;
  LastView c;
  c.Game = f.game;
  c.Name = f.rulesName.empty() ? f.game : f.rulesName;
  TitleLook look = lookOf(c.Game, c.Name);
  c.Short = look.Short;
  c.Hue = look.Hue;
  c.At = UnixMillis(f.started);
  c.DurationMs = static_cast<std::int64_t>(number(sum, "duration_ms"));
  // The median is preferred; the average steps in when the median is missing or 0.
  c.Via = round1(firstPositive(number(sum, "med_o"), number(sum, "avg_o")));
  c.Direct = round1(firstPositive(number(sum, "med_d"), number(sum, "avg_d")));
  c.Loss = round1(number(sum, "loss_o"));
  c.ViaSeries = pingSeries(f.all, &LiveSample::o);
  c.DirSeries = pingSeries(f.all, &LiveSample::d);
  if (f.home) {
    c.HomeSpiky = f.home->spiky;
    c.HomeMs = round1(f.home->medianMs);
  }
  // The summary's own home part replaces both figures taken from the facts; a key missing there
  // resets its figure to false or 0.
  if (auto h = sum.find("home"); h != sum.end() && h->is_object()) {
    auto sp = h->find("spiky");
    c.HomeSpiky = sp != h->end() && sp->is_boolean() && sp->get<bool>();
    c.HomeMs = round1(number(*h, "median_ms"));
  }
  if (!(c.Via > 0)) return std::nullopt;
  return c;
}

void rememberLast(App& a, LiveSession& s, const RawJSON& summary) {
  if (summary.empty()) return;
  std::shared_ptr<const MainParts> parts;
  {
    // The copied pointer keeps the parts alive, so facts can run without mainMu held.
    std::lock_guard lk(a.mainMu);
    parts = mainOf(a).live;
  }
  if (!parts->facts) return;
  auto facts = parts->facts(s);
  if (!facts) return;
  auto card = lastCard(*facts, summary);
  if (!card) return;
  auto [list, fresh] = a.catalog->cached();
  (void)fresh;
  // Without a cached list, or a match in it, the icon stays empty.
  if (list)
    for (const auto& g : *list)
      if (g.ID == card->Game) {
        card->Icon = g.Icon;
        break;
      }
  std::lock_guard lk(a.mu);
  a.st.Last = RawJSON{ToJSON(*card)};
  a.saveState();
}

}  // namespace velmo::desktop
