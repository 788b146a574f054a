// Segmentation and coalescing of TCP segments for a TUN device with virtio-net headers: runs
// of consecutive segments of one TCP flow, as they come out of the tunnel,
// are joined into one large packet that the kernel takes in one write (and
// splits or hands to TCP whole). Written only for packets the tunnel
// authenticated; the joined packet asks the kernel to fill in the TCP
// checksum. The other way, a large packet the kernel hands over (TCP
// segmentation left to the device) is cut into segments of the MTU here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmo::wg {

// The legacy virtio-net header in front of every packet of such a device.
struct VnetHdr {
  static constexpr std::size_t kSize = 10;
  static constexpr std::uint8_t kNeedsCsum = 1;
  static constexpr std::uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4;
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
  void Put(std::uint8_t* out) const;  // native byte order, as the kernel reads it
  static VnetHdr Get(const std::uint8_t* in);
};

// Fills in a checksum the kernel left partial (kNeedsCsum without
// segmentation). False for a header that does not fit the packet.
bool CompleteChecksum(std::span<std::uint8_t> pkt, const VnetHdr& h);

// The header an IPv4 TCP or UDP packet (not a later fragment) whose checksum
// is left partial goes with; nullopt for any other packet.
std::optional<VnetHdr> PartialHeader(std::span<const std::uint8_t> pkt);

// The number of segments a large packet with header h makes; 0 when it is
// not a TCP packet that can be cut.
std::size_t GsoSegments(std::span<const std::uint8_t> pkt, const VnetHdr& h);
// Writes segment j of the large packet pkt to out and gives its length; 0
// when out is too small. out must not overlap pkt, except that segment 0
// may be made in place at pkt's start, once all the others are made.
std::size_t GsoSegment(std::span<const std::uint8_t> pkt, const VnetHdr& h, std::size_t j, std::span<std::uint8_t> out);

// How many packets from pkts[first] on can be joined with it (1 when none
// can); the joined packet stays within 65535 bytes of IP.
std::size_t GroRun(std::span<const std::span<std::uint8_t>> pkts, std::size_t first);

// Joins pkts[first .. first+count) (count >= 2, as GroRun found) into out:
// the first packet's headers with the lengths fixed, then every payload.
// Gives the joined length and sets hdr; 0 when out is too small.
std::size_t GroJoin(std::span<const std::span<std::uint8_t>> pkts, std::size_t first, std::size_t count,
                    std::span<std::uint8_t> out, VnetHdr& hdr);

}  // namespace velmo::wg
