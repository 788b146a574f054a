#include "desktop/live_views.h"

#include <cmath>

#include "base/jsonx.h"

namespace velmo::desktop {

RelayView relayView(const apitypes::RelayParams& relay, const antiloss::Stats& s) {
  RelayView v;
  v.Node = relay.Node;
  v.Name = relayName(relay);
  v.Sent = s.RelayCopies;
  v.First = s.RelayFirst;
  v.Only = s.RelayOnly;
  const std::uint64_t total = s.Pairs + s.Rescued + s.Singles;
  if (total > 0) v.Share = std::round(static_cast<double>(s.RelayFirst) * 1000 / static_cast<double>(total)) / 10;
  return v;
}

AntilossView antilossView(const apitypes::ConnectResponse& reply, const antiloss::Stats& s) {
  AntilossView v;
  v.On = reply.Tunnel.Antiloss.has_value();
  v.Sent = s.Copies;
  v.Protected = s.PeerCopies();
  v.Saved = s.Saved();
  if (reply.Tunnel.Relay && reply.Tunnel.Antiloss) v.Relay = relayView(*reply.Tunnel.Relay, s);
  return v;
}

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

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::LiveSample)
VELMO_JSON(velmo::desktop::LiveEvent)
VELMO_JSON(velmo::desktop::AntilossView)
