// Moving packets between the caller's buffers and a packet ring of the kind a
// Wintun session gives: packets are taken one at a time and handed back, or
// reserved in place and then sent. The ring itself is behind a small
// interface, so that the copying, the dropping of packets that do not fit and
// the stop conditions are tested without the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wg/bind/bind.h"

namespace velmo::wg {

enum class RingStatus {
  Packet,  // a packet came
  Empty,   // nothing waiting now
  Ended,   // the adapter is going away
  Failed,  // another failure; the ring's own error says which
};

struct RingPacket {
  RingStatus status = RingStatus::Empty;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

class ReceiveRing {
 public:
  virtual ~ReceiveRing() = default;
  virtual RingPacket Receive() = 0;
  // Gives back a packet from Receive; each is given back exactly once.
  virtual void Release(const std::uint8_t* data) = 0;
};

class SendRing {
 public:
  virtual ~SendRing() = default;
  // Room for a packet of size bytes, or nullptr with the reason: Empty when
  // the ring is full, Ended, or Failed.
  virtual std::uint8_t* Allocate(std::size_t size, RingStatus& why) = 0;
  virtual void Send(std::uint8_t* data) = 0;
};

struct Drained {
  std::size_t count = 0;    // packets written to the caller's buffers
  std::size_t dropped = 0;  // packets larger than their buffer, given back unread
  RingStatus last = RingStatus::Packet;  // why it stopped; Packet when the buffers filled
};

// Takes up to min(bufs.size(), sizes.size()) packets: packet i goes to
// bufs[i][offset...], its length to sizes[i]. A packet larger than the room
// in its buffer is given back and dropped, and the next one takes its place.
// The caller makes sure every buffer is longer than offset.
Drained DrainRing(ReceiveRing& ring, Buffers bufs, std::span<std::size_t> sizes, std::size_t offset);

struct Filled {
  std::size_t count = 0;    // packets taken, sent or dropped on a full ring
  std::size_t dropped = 0;  // dropped: ring full, empty or too large
  RingStatus last = RingStatus::Packet;  // Ended or Failed when it stopped early
};

// Sends bufs[i][offset...] as one packet each. A full ring drops the packet,
// as a full queue of a network card would, and so do empty packets and ones
// over max_packet bytes; an ended or failed ring stops the batch there.
Filled FillRing(SendRing& ring, Buffers bufs, std::size_t offset, std::size_t max_packet);

}  // namespace velmo::wg
