// The small records of a live session that reach the page: its samples and
// events (JSON in views.cpp) and the packet-copy and relay views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "antiloss/options.h"
#include "apitypes/connect.h"
#include "base/json.h"
#include "desktop/live/events.h"
#include "desktop/live/stats.h"

namespace velmo::desktop {

struct RelayView {
  std::string Node;
  std::string Name;
  std::uint64_t Sent = 0;   // copies sent to the relay
  std::uint64_t First = 0;  // packets whose first arrival came through it
  double Share = 0;         // percent of the counted packets that came first through it, one decimal
  std::uint64_t Only = 0;   // packets that came only through it
  friend bool operator==(const RelayView&, const RelayView&) = default;
};

struct AntilossView {
  bool On = false;  // the service asked for copies
  std::uint64_t Sent = 0;
  bool Protected = false;  // the peer sends copies too
  std::uint64_t Saved = 0;
  std::optional<RelayView> Relay;
  friend bool operator==(const AntilossView&, const AntilossView&) = default;
};

RelayView relayView(const apitypes::RelayParams& relay, const antiloss::Stats& s);
AntilossView antilossView(const apitypes::ConnectResponse& reply, const antiloss::Stats& s);

}  // namespace velmo::desktop

namespace velmo {
// A sample's four keys are always written, an unanswered ping as null.
template <>
std::string ToJSON<desktop::LiveSample>(const desktop::LiveSample& v);
// An event's note is left out when empty.
template <>
std::string ToJSON<desktop::LiveEvent>(const desktop::LiveEvent& v);
template <>
std::string ToJSON<desktop::AntilossView>(const desktop::AntilossView& v);
}  // namespace velmo
