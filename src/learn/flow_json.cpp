#include "base/jsonx.h"
#include "learn/flow.h"

namespace velmo::learn {

template <class IO>
void Visit(IO& io, FoundView& r) {
  io("addr", r.Addr);
  io("proto", r.Proto);
  io("packets", r.Packets);
  io("skip", r.Skip);
  io("why", r.Why, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, ExitView& r) {
  io("id", r.ID);
  io("city", r.City);
  io("ms", r.Ms);
  io("measured", r.Measured);
}

template <class IO>
void Visit(IO& io, LearnView& r) {
  io("state", r.State);
  io("process", r.Process);
  io("name", r.Name);
  io("kind", r.Kind);
  io("left", r.Left);
  io("found", r.Found);
  io("game", r.Game, json::kOmitEmpty);
  io("exits", r.Exits);
  io("best", r.Best, json::kOmitEmpty);
  io("nets", r.Nets);
  io("error", r.Error, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, ProcView& r) {
  io("exe", r.Exe);
  io("name", r.Name);
  io("udp", r.UDP);
  io("tcp", r.TCP);
  io("game", r.Game, json::kOmitEmpty);
}

}  // namespace velmo::learn

VELMO_JSON(velmo::learn::FoundView)
VELMO_JSON(velmo::learn::ExitView)
VELMO_JSON(velmo::learn::ProcView)

namespace velmo {

// The page reads "found" and "exits" as lists, and the program list as a list.
template <>
std::string ToJSON<learn::LearnView>(const learn::LearnView& v) {
  json::Json j = json::Encode(v);
  for (const char* k : {"found", "exits"})
    if (j[k].is_null()) j[k] = json::Json::array();
  return json::Dump(j);
}

template <>
std::string ToJSON<std::vector<learn::ProcView>>(const std::vector<learn::ProcView>& v) {
  json::Json j = json::Encode(v);
  if (j.is_null()) j = json::Json::array();
  return json::Dump(j);
}

template <>
Result<learn::LearnView> FromJSON<learn::LearnView>(std::string_view text) {
  return json::DecodeText<learn::LearnView>(text);
}

}  // namespace velmo
