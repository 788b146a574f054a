// The live session's views as the page reads them.
#include "desktop/live/live.h"

#include "apitypes/apitypes_json.h"
#include "desktop/live/views_json.h"

namespace velmo::desktop {

template <class IO>
void Visit(IO& io, StartView& r) {
  // Only backup and relay take this flag, so a start without them sends no such key, while the
  // keys without it stay in the object.
  constexpr int O = json::kOmitEmpty;
  io("game", r.Game);
  io("region", r.Region);
  io("region_name", r.RegionName);
  io("edge", r.Edge);
  io("edge_city", r.EdgeCity);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
  io("backup", r.Backup, O);
  io("relay", r.Relay, O);
  io("protocol", r.Protocol);
  io("apps", r.Apps);
  io("direct", r.Direct);
  io("via", r.Via);
  io("links", r.Links);
  io("started_at", r.StartedAt);
  io("auto", r.Auto);
  io("locked", r.Locked);
  io("adaptive", r.Adaptive);
  io("servers", r.Servers);
}

// This is the nested object under the live view's server key. No field is optional here, so a
// server that is sent has all four keys.
template <class IO>
void Visit(IO& io, LiveServer& r) {
  io("region", r.Region);
  io("name", r.Name);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
}

template <class IO>
void Visit(IO& io, LiveView& r) {
  constexpr int O = json::kOmitEmpty;
  io("running", r.Running);
  io("state", r.State);
  io("samples", r.Samples);
  io("events", r.Events);
  io("edge", r.Edge);
  io("edge_city", r.EdgeCity);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
  io("rx_bytes", r.RxBytes);
  io("tx_bytes", r.TxBytes);
  io("failovers", r.Failovers);
  io("adaptive", r.Adaptive);
  // Live fills this only while a region is active, so the page has to cope with the key being
  // absent.
  io("server", r.Server, O);
  io("apps", r.Apps);
  io("ended", r.Ended, O);
  io("antiloss", r.Antiloss, O);
  io("home", r.Home, O);
  io("line", r.Line, O);
}

// The one view here that is also read back, through FromJSON below. Both directions share this
// list, so changing a key string makes summaries written earlier lose that field on reading.
template <class IO>
void Visit(IO& io, SummaryView& r) {
  constexpr int O = json::kOmitEmpty;
  io("game", r.Game);
  io("game_name", r.GameName);
  io("region_name", r.RegionName);
  io("route", r.Route);
  io("duration_ms", r.DurationMs);
  io("avg_o", r.AvgO);
  io("avg_d", r.AvgD);
  io("jit_o", r.JitO);
  io("jit_d", r.JitD);
  io("loss_o", r.LossO);
  io("loss_d", r.LossD);
  io("samples", r.Samples);
  io("failovers", r.Failovers);
  io("rx_bytes", r.RxBytes);
  io("tx_bytes", r.TxBytes);
  io("saved", r.Saved);
  io("relay", r.Relay, O);
  io("med_o", r.MedO);
  io("med_d", r.MedD);
  io("p95_o", r.P95O);
  io("p95_d", r.P95D);
  io("home", r.Home, O);
  io("background", r.Background, O);
}

}  // namespace velmo::desktop

namespace velmo {

namespace {
// Turns a null under the given keys into [], so the page can loop over a list without testing it
// first. Values that are already set stay as they are.
void arrays(json::Json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (j[k].is_null()) j[k] = json::Json::array();
}
}  // namespace

template <>
std::string ToJSON<desktop::StartView>(const desktop::StartView& v) {
  json::Json j = json::Encode(v);
  // These strings must match the keys in Visit, or the real list stays null.
  arrays(j, {"apps", "links"});
  return json::Dump(j);
}
template <>
std::string ToJSON<desktop::LiveView>(const desktop::LiveView& v) {
  json::Json j = json::Encode(v);
  // Live empties samples and events on each poll, so a quick second poll commonly has nothing to
  // put in them.
  arrays(j, {"samples", "events", "apps"});
  return json::Dump(j);
}
template <>
std::string ToJSON<desktop::SummaryView>(const desktop::SummaryView& v) { return json::Dump(json::Encode(v)); }
template <>
Result<desktop::SummaryView> FromJSON<desktop::SummaryView>(std::string_view text) {
  return json::DecodeText<desktop::SummaryView>(text);
}

}  // namespace velmo
