/*
 * Copies packets between a ring and the caller's buffers, one at a time. DrainRing gives each
 * received packet back whether it was stored or dropped, and counts only the stored ones. FillRing
 * counts dropped packets as taken too, so its count tells how far into the batch it got.
 */
#include "wg/tun/ring.h"

#include <algorithm>
#include <cstring>

namespace velmo::wg {

Drained DrainRing(ReceiveRing& ring, Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) {
  Drained d;
  std::size_t want = std::min(bufs.size(), sizes.size());
  while (d.count < want) {
    RingPacket p = ring.Receive();
    if (p.status != RingStatus::Packet) {
      d.last = p.status;
      return d;
    }
    auto out = bufs[d.count].subspan(offset);
    if (p.size > out.size()) {
      ring.Release(p.data);
      ++d.dropped;
      continue;
    }
    // An empty packet may come with null data, which memcpy must not be given.
    if (p.size > 0) std::memcpy(out.data(), p.data, p.size);
    ring.Release(p.data);
    sizes[d.count++] = p.size;
  }
  return d;
}

Filled FillRing(SendRing& ring, Buffers bufs, std::size_t offset, std::size_t max_packet) {
  Filled f;
  for (const auto& b : bufs) {
    // A buffer no longer than offset becomes an empty packet, dropped below.
    std::span<const std::uint8_t> pkt = b.size() > offset ? std::span<const std::uint8_t>(b).subspan(offset)
                                                          : std::span<const std::uint8_t>();
    if (pkt.empty() || pkt.size() > max_packet) {
      ++f.count;
      ++f.dropped;
      continue;
    }
    RingStatus why = RingStatus::Packet;
    std::uint8_t* room = ring.Allocate(pkt.size(), why);
    if (!room) {
      if (why == RingStatus::Empty) {  // full: this packet is lost, the next may fit
        ++f.count;
        ++f.dropped;
        continue;
      }
      f.last = why;
      return f;
    }
    std::memcpy(room, pkt.data(), pkt.size());
    ring.Send(room);
    ++f.count;
  }
  return f;
}

}  // namespace velmo::wg
