/*
 * Turns one link reading into texts and verdicts. Zero means unknown for the frequency, signal and
 * rate, so such a value adds nothing to the summary and makes no link weak or slow. wifiAdvice
 * picks its sentences by band(), weak() and slow().
 */
#include "desktop/live/wifi_link.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

std::string whole(double v) { return FormatInt(static_cast<std::int64_t>(std::llround(v))); }

}  // namespace

std::string WiFiLink::band() const {
  if (FreqMHz >= 2400 && FreqMHz <= 2499) return texts::kBand24;
  if (FreqMHz >= 4900 && FreqMHz <= 5924) return texts::kBand5;
  if (FreqMHz >= 5925 && FreqMHz <= 7199) return texts::kBand6;
  return "";
}

bool WiFiLink::weak() const {
  // A known RSSI decides alone; the quality is only the fallback.
  if (RSSI != 0) return RSSI <= -70;
  return Signal >= 1 && Signal <= 49;
}

bool WiFiLink::slow() const { return RxMbps > 0 && RxMbps < 30; }

std::string WiFiLink::summary() const {
  std::vector<std::string> parts;
  if (std::string b = band(); !b.empty()) parts.push_back(b);
  if (Signal > 0) parts.push_back(Cat(texts::kSignal, Signal, "%"));
  if (RxMbps > 0) parts.push_back(Cat(whole(RxMbps), texts::kMbps));
  std::string out;
  for (const auto& p : parts) out += out.empty() ? p : Cat(" · ", p);
  return out;
}

std::string wifiAdvice(const WiFiLink& l) {
  std::vector<std::string> s;
  bool twoFour = l.band() == texts::kBand24;
  // At most one of these two: a 5 GHz network makes the channel advice needless.
  if (twoFour && l.Alt5) {
    s.push_back(texts::kUse5GHz);
  } else if (twoFour && l.SameChannel >= 4) {
    s.push_back(Cat(texts::kCrowdedChannel, l.SameChannel, texts::kCrowdedChannelTail));
  }
  if (l.weak())
    s.push_back(texts::kWeakSignal);
  // At -75 dBm and 20 Mbit/s only the weak-signal sentence is given.
  if (l.slow() && !l.weak())
    s.push_back(Cat(texts::kSlowLink, whole(l.RxMbps), texts::kSlowLinkTail));
  s.push_back(texts::kCableBest);
  std::string out;
  for (const auto& x : s) out += out.empty() ? x : Cat(" ", x);
  return out;
}

}  // namespace velmo::desktop
