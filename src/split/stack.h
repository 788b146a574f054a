// The system stack: the direct path that lets the kernel's own TCP terminate
// a program's direct connections. A direct TCP flow is translated (nat.h)
// toward a listener on the adapter's own address and written back into the
// adapter; the listener's peer names the flow, whose real destination is
// dialled out of the physical adapter before the program's handshake is let
// through, and the two sockets are spliced on one event loop. UDP is relayed
// through one socket per flow on the same loop, the reply packets built
// here. The pool's prefix must be routed into the adapter (best with MTU
// 65,535, see StackConfig.mss).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/netaddr.h"
#include "split/direct.h"

namespace velmo::split {

struct StackConfig {
  IPAddr self;             // the adapter's own IPv4 address: the listener's
  std::uint16_t port = 0;  // the listener's port; 0 takes a free one
  // The private pool the translated flows come from (routed into the adapter).
  // It lies in the reserved 240.0.0.0/4, which no program dials and no
  // network hands out (198.18.0.0/15 is where other proxies put their
  // substitute addresses, which programs do dial). Windows routes no address
  // of 240.0.0.0/4: there such a pool is replaced by 198.51.100.0/24.
  Prefix pool = Prefix(IPAddr::V4(240, 18, 0, 0), 16);
  Duration dial_limit = std::chrono::seconds(15);
  Duration half_close_idle = std::chrono::seconds(120);  // after one direction ended
  std::size_t max_pending = 4096;  // TCP dials under way at once
  std::size_t max_tcp = 65536;     // translated connections
  std::size_t max_udp = 4096;      // UDP relays (each holds a descriptor)
  // The segment size a program's SYN offers the kernel's side (raised, never
  // lowered). With the pool routed into the adapter at a large MTU (65,535),
  // the kernel's segments toward the program cross the adapter whole.
  std::uint16_t mss = 65495;
  // Routes the pool into the adapter (DirectEnv.ifname) at MTU 65,535, locked,
  // from the first connection on, and removes the route at Close; without it
  // the pool must be routed by the caller. On Windows the route is an
  // on-link route of the adapter's, without an MTU of its own.
  bool route_pool = true;
  const Clock* clock = nullptr;    // SystemClock() when unset
};

// Builds the system stack for the split device.
DirectFactory SystemStack(StackConfig cfg);

}  // namespace velmo::split
