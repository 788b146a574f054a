// Live events for the page, and the translation of the connection session's
// events into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apitypes/connect.h"
#include "session/session.h"

namespace velmo::desktop {

struct LiveEvent {
  std::int64_t t = 0;  // Unix milliseconds
  std::string kind;    // "info", "good", "warn", "bad"
  std::string text;
  std::string note;  // omitted when empty
  friend bool operator==(const LiveEvent&, const LiveEvent&) = default;
};

// The relay's city and provider, those that are set, joined with " · ";
// else its node id.
std::string relayName(const apitypes::RelayParams& r);

// The city in the locative case for the cities the texts name; any other
// text unchanged.
std::string locative(std::string_view city);

// What one event of the connection session means for the live session.
struct EventOutcome {
  std::vector<LiveEvent> events;  // to post, in order; t left 0
  bool failing = false;           // "degraded": the edge is not answering
  bool failover = false;          // failover counted; failing stays until the new edge answers
  bool answering = false;         // "recovered": an answer through the tunnel, failing cleared
  std::string end;                // non-empty: end the session with this reason (on a task of its own)
};

// `city` is the city of the event's route edge; `signedIn` whether the user
// is still signed in (asked only for "failover_failed").
EventOutcome translateEvent(const session::Event& e, std::string_view city, bool signedIn);

}  // namespace velmo::desktop
