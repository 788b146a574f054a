// The card of the last finished session, kept in the state file as "last"
// and shown on the main screen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/main/screen.h"

namespace velmo::desktop {

struct LastView {
  std::string Game, Name, Short, Hue, Icon;
  std::int64_t At = 0;
  std::int64_t DurationMs = 0;
  double Via = 0;
  double Direct = 0;
  double Loss = 0;
  std::vector<double> ViaSeries;
  std::vector<double> DirSeries;
  bool HomeSpiky = false;
  double HomeMs = 0;
  friend bool operator==(const LastView&, const LastView&) = default;
};

inline constexpr std::size_t kCardSamples = 60;
inline constexpr std::size_t kSeriesPoints = 90;

// At most 90 points of one ping column: the upper median of each chunk,
// a chunk without pings repeating the point before it; the leading empty
// chunks take the first real point; empty when the last point is 0.
std::vector<double> pingSeries(std::span<const LiveSample> all, std::optional<double> LiveSample::*pick);

// The card of a stopped session and its summary (the summary's JSON), or
// nullopt when the session is too short or its tunnel never answered. The
// icon is left to the caller.
std::optional<LastView> lastCard(const SessionFacts& f, const RawJSON& summary);

// Builds the card and keeps it in the state; the App's rememberLast hook.
// Takes App.mu itself.
void rememberLast(App& a, LiveSession& s, const RawJSON& summary);

}  // namespace velmo::desktop

namespace velmo {
template <>
std::string ToJSON<desktop::LastView>(const desktop::LastView& v);
template <>
Result<desktop::LastView> FromJSON<desktop::LastView>(std::string_view text);
}  // namespace velmo
