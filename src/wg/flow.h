// Flow buckets of IP packets: packets of one transport flow (protocol,
// addresses and ports) always fall into one of kFlowBuckets buckets, so a
// bucket with nothing in flight means no earlier packet of the flow is in
// flight either. Different flows may share a bucket; that only costs a
// missed chance to hurry a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo::wg {

inline constexpr std::size_t kFlowBuckets = 256;

// The bucket of the IP packet p. Fragments, and packets that are not TCP or
// UDP, go by protocol and addresses alone (a datagram's fragments do not all
// carry the ports); what is not an IP packet falls into bucket 0.
std::uint8_t FlowBucket(std::span<const std::uint8_t> p);

// As FlowBucket, but the same for both directions of a flow (its addresses
// and ports swapped).
std::uint8_t ConnectionBucket(std::span<const std::uint8_t> p);

}  // namespace velmo::wg
