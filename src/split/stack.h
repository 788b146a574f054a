// The system stack: the direct path that lets the kernel's own TCP terminate
// a program's direct connections. A direct TCP flow is translated (nat.h)
// toward a listener on the adapter's own address and written back into the
// adapter; the listener's peer names the flow, whose real destination is
// dialled out of the physical adapter before the program's handshake is let
// through, and the two sockets are spliced on one event loop. UDP is relayed
// through one socket per flow on the same loop, the reply packets built
// here. The pool's prefix must be routed into the adapter (best with MTU
// 65,535, see StackConfig.mss).
//
// One event-loop thread carries dials, accepts, splices and UDP relays. A
// program's SYN makes the entry and is held while StartTCP dials; once the
// socket is writable with no error the SYN goes on translated and the kernel
// finishes the handshake. A failed dial, dial_limit or a full table answer
// the program with a reset built here (TCPResetFor) and the debug line
// "split: direct tcp"; so does a segment with no entry that opens nothing (a
// reset excepted). A SYN beyond max_pending dials under way, or beyond one
// program's quarter or one destination's (address and port) sixteenth of them, is
// dropped: the program's retry dials once there is room. An ended splice leaves its
// entry for the kernel's last segments; a new SYN on it gets a new pool pair
// and a new dial. A splice reads into the loop's one scratch buffer and writes
// on at once; only a rest the other socket would not take waits in a pooled
// buffer, and a direction that reads a whole buffer is bulk and moves on
// through a pipe of its own with splice(2) (the loop blocks SIGPIPE). A read's
// end half-closes the other side; the rest ends after half_close_idle without
// data. UDP gets one relay socket per flow (beyond max_udp the least recently
// used goes once quiet for udp_busy, and whatever at max_udp_busy, counted as
// Evicted) with the idle limits of NatTable; a failed UDP dial logs "split:
// direct udp" and keeps nothing. On Linux a new flow's datagram is queued for
// the loop, which dials its relay (and ends the one making room) without the
// stack's lock, so the device's reader never waits on a dial; a settled
// flow's datagram is sent from the reader at once. A
// relay follows the dialer's adapter: one dialled before the adapter or its
// address changed ends (Dialer::AdapterEpoch), and so does one whose socket
// cannot send or read any more; the flow's next datagram dials afresh. A
// read error or a refused write on either side of a splice (a reset, a time-
// out) resets both sides; only a real end of stream is passed on as one.
// A program's SYN of another sequence number than its pair's opens a new
// pair (it reset and connected again from the same port at once).
// The pool route is added lazily because the adapter's metric change at the
// start moves a link's routes without their metrics, on a thread of its own
// (a netlink answer or a walk of the links may take a while) retried each
// second. On Linux the listener binds with IP_FREEBIND (the adapter gets its
// address after the stack is built); on Windows it is bound once the address
// is there, to the port it keeps, and connections are refused with a reset
// until then. Building the stack raises the descriptor soft limit to the
// hard one: every direct connection holds two descriptors. The accepted
// (program-side) socket's send buffer is bounded to 256 KiB (kTowardProgram
// in each stack): the adapter's queue frees a packet's socket charge when
// it queues it, so only that buffer bounds how much of a download waits in
// the adapter ahead of a tunnel's packets. The loop's locking is described
// in stack_linux.cpp. Benchmarks: tools/velmo-directbench, tools/velmo-splitbench.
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
  // UDP relays (each holds a descriptor): beyond max_udp the quietest one
  // makes room for a new flow once quiet for udp_busy, and whatever at
  // max_udp_busy (on Linux at most half the descriptor limit).
  std::size_t max_udp = 4096;
  std::size_t max_udp_busy = 65536;
  Duration udp_busy = std::chrono::seconds(5);
  // The segment size a program's SYN offers the kernel's side (raised, never
  // lowered). With the pool routed into the adapter at a large MTU (65,535),
  // the kernel's segments toward the program cross the adapter whole.
  std::uint16_t mss = 65495;
  // Routes the pool into the adapter (DirectEnv.adapter) at MTU 65,535, locked,
  // from the first connection on, and removes the route at Close; without it
  // the pool must be routed by the caller. On Windows the route is an
  // on-link route of the adapter's, without an MTU of its own.
  bool route_pool = true;
  const Clock* clock = nullptr;    // SystemClock() when unset
};

// The pool that takes the place of one in 240.0.0.0/4 on Windows, which
// routes no address there (stack_windows.cpp); the firewall rule of the
// direct path names it.
extern const Prefix kWindowsPool;

// Builds the system stack for the split device.
DirectFactory SystemStack(StackConfig cfg);

}  // namespace velmo::split
