// The far end of a UDP path as the bind sees it: the destination address and
// port that datagrams go to, and, where the bind tracks it, the local source
// address that the last datagram from it arrived on. A plain value: copied
// into receive batches and compared, never heap-allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/netaddr.h"

namespace velmo::wg {

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(AddrPort dst, IPAddr src = {}, int src_ifindex = 0)
      : dst_(dst), src_(src), src_ifindex_(src_ifindex) {}

  bool IsValid() const { return dst_.IsValid(); }

  // Destination.
  const AddrPort& Dst() const { return dst_; }
  const IPAddr& DstIP() const { return dst_.Addr(); }
  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  std::string DstToString() const { return dst_.ToString(); }
  // The destination's address bytes (4 or 16) then its port, little-endian:
  // what the cookie MACs bind a sender to. Writes at most 18 bytes into out
  // and gives the count.
  std::size_t DstToBytes(std::span<std::uint8_t, 18> out) const;

  // Source: the local address a reply should leave from; unset when the bind
  // does not track it or it was cleared.
  const IPAddr& SrcIP() const { return src_; }
  int SrcIfindex() const { return src_ifindex_; }
  std::string SrcToString() const { return src_.ToString(); }
  void ClearSrc() {
    src_ = IPAddr();
    src_ifindex_ = 0;
  }

  // Equal destinations and sources.
  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  AddrPort dst_;
  IPAddr src_;
  int src_ifindex_ = 0;
};

}  // namespace velmo::wg
