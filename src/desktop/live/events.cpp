/*
 * Turns one event of the connection session into the messages and state flags that the live
 * session acts on. The translation keeps no state and touches nothing outside: it fills an
 * EventOutcome, and the caller posts the messages and applies the flags. The helpers put the
 * relay's name and the city's grammatical form into the sentences. A kind that no branch names
 * gives an empty outcome.
 */
#include "desktop/live/events.h"

#include "base/strings.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

std::string relayName(const apitypes::RelayParams& r) {
  std::string out;
  // The separator is added only once something is already in the name, so a relay with just a
  // provider has no leading dot.
  for (const std::string* part : {&r.City, &r.Provider}) {
    if (part->empty()) continue;
    if (!out.empty()) out += " · ";
    out += *part;
  }
  return out.empty() ? r.Node : out;
}

std::string locative(std::string_view city) {
  if (city == "Москва") return "Москве";
  if (city == "Амстердам") return "Амстердаме";
  if (city == "Франкфурт") return "Франкфурте";
  if (city == "Санкт-Петербург") return "Санкт-Петербурге";
  // An unlisted city stays in its dictionary form, so "Рига" appears in the sentence as it is.
  return std::string(city);
}

EventOutcome translateEvent(const session::Event& e, std::string_view city, bool signedIn) {
  EventOutcome out;
  auto post = [&](const char* kind, std::string text, std::string note) {
    out.events.push_back({0, kind, std::move(text), std::move(note)});
  };
  const std::string c(city);
  if (e.Kind == "connected") {
    post("good", texts::kTunnelUp + c, texts::kTrafficGoesVia + locative(c) + ".");
  } else if (e.Kind == "port") {
    post("warn", Cat(texts::kEntry, c, texts::kSilentOnPort, e.From),
         Cat(texts::kTryPort, e.To, texts::kTryPortWhy));
  } else if (e.Kind == "port_ok") {
    post("good", Cat(texts::kEntry, c, texts::kAnswersOnPort, e.To), texts::kPortChangedNote);
  } else if (e.Kind == "degraded") {
    out.failing = true;
    post("warn", texts::kEntry + c + texts::kNotAnswering, texts::kLookingForSpare);
  } else if (e.Kind == "recovered") {
    out.answering = true;
  } else if (e.Kind == "failover") {
    out.failover = true;
    post("good", texts::kSwitchedToEntry + c, texts::kSwitchedNote);
    if (e.Relay)
      post("good", texts::kSecondEntry + relayName(*e.Relay),
           texts::kRelayNote);
  } else if (e.Kind == "captured") {
    std::string text = texts::kOtherVpn;
    if (!e.Message.empty()) text += " (" + e.Message + ")";
    text += texts::kOtherVpnTookTraffic;
    post("warn", std::move(text), texts::kOtherVpnNote);
  } else if (e.Kind == "released") {
    post("good", texts::kOtherVpnOff, texts::kOtherVpnOffNote);
  } else if (e.Kind == "failover_failed") {
    // These two codes end the session whether or not the user is signed in, so they are tested
    // first.
    if (e.Code == "account_blocked" || e.Code == "readdressed") {
      out.end = e.Code;
    } else if (signedIn) {
      post("warn", texts::kNoSpareEntry, e.Message);
    } else {
      // Without a sign-in the session ends instead of showing a warning about spare edges.
      out.end = "unauthorized";
    }
  }
  return out;
}

}  // namespace velmo::desktop
