/*
 * Turns the packet-copy counters and the connect reply into the records shown on the page, and
 * gives the live records their JSON. The relay figures are built alone or nested in the copy view.
 */
#include "desktop/live/views.h"

#include <cmath>

#include "desktop/live/views_json.h"

namespace velmo::desktop {

RelayView relayView(const apitypes::RelayParams& relay, const antiloss::Stats& s) {
  RelayView v;
  v.Node = relay.Node;
  v.Name = relayName(relay);
  v.Sent = s.RelayCopies;
  v.First = s.RelayFirst;
  v.Only = s.RelayOnly;
  const std::uint64_t total = s.Pairs + s.Rescued + s.Singles;
  // Rounds in tenths of a percent: 1 of 400 gives 2.5, then 3, then 0.3.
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

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::LiveSample)
VELMO_JSON(velmo::desktop::LiveEvent)
VELMO_JSON(velmo::desktop::AntilossView)
