// JSON visitors of the live records, for the records that embed them.
// Include only from .cpp files: it brings in the JSON library.
#pragma once

#include "base/jsonx.h"
#include "desktop/live/routes.h"
#include "desktop/live/views.h"

namespace velmo::desktop {

template <class IO>
void Visit(IO& io, LiveSample& r) {
  io("t", r.t);
  io("o", r.o);
  io("d", r.d);
  io("h", r.h);
}

template <class IO>
void Visit(IO& io, LiveEvent& r) {
  io("t", r.t);
  io("kind", r.kind);
  io("text", r.text);
  io("note", r.note, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, RelayView& r) {
  io("node", r.Node);
  io("name", r.Name);
  io("sent", r.Sent);
  io("first", r.First);
  io("share", r.Share);
  io("only", r.Only);
}

template <class IO>
void Visit(IO& io, AntilossView& r) {
  io("on", r.On);
  io("sent", r.Sent);
  io("protected", r.Protected);
  io("saved", r.Saved);
  io("relay", r.Relay, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, AppRouteView& r) {
  io("game", r.Game);
  io("region", r.Region);
  io("region_name", r.RegionName);
  io("exit", r.Exit);
  io("exit_city", r.ExitCity);
}

}  // namespace velmo::desktop
