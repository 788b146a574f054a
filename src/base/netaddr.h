// IP addresses, address-and-port pairs and prefixes as plain values.
// Text forms: IPv4 dotted, IPv6 in RFC 5952 form, IPv4-mapped IPv6 as
// "::ffff:1.2.3.4", an address with a port as "1.2.3.4:80" or "[::1]:80",
// a prefix as "addr/len". An unset value prints as the empty text.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

class IPAddr {
 public:
  IPAddr() = default;  // unset
  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddr V4(std::uint32_t host_order);
  static IPAddr V4Bytes(const std::uint8_t* b4);
  static IPAddr V6(const std::array<std::uint8_t, 16>& b);
  static Result<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return kind_ != 0; }
  bool Is4() const { return kind_ == 4; }
  bool Is6() const { return kind_ == 6; }
  bool Is4In6() const;
  IPAddr Unmap() const;        // a mapped IPv4 address as plain IPv4
  IPAddr Map() const;          // IPv4 as ::ffff:a.b.c.d; others unchanged
  int BitLen() const { return kind_ == 4 ? 32 : kind_ == 6 ? 128 : 0; }

  std::uint32_t As4() const;   // host order; only for Is4()
  // 16 bytes; an IPv4 address is given in its mapped form.
  const std::array<std::uint8_t, 16>& As16() const { return b_; }
  // The address's own bytes: 4 for IPv4, 16 for IPv6.
  const std::uint8_t* Bytes() const { return kind_ == 4 ? b_.data() + 12 : b_.data(); }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7

  // The next and the previous address; unset past the end of the family.
  IPAddr Next() const;
  IPAddr Prev() const;

  std::string ToString() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
    if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
    return a.b_ <=> b.b_;
  }
  std::size_t Hash() const;

 private:
  std::uint8_t kind_ = 0;             // 0 unset, 4 or 6
  std::array<std::uint8_t, 16> b_{};  // IPv4 kept mapped in the last four bytes
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr a, std::uint16_t p) : addr_(a), port_(p) {}
  static Result<AddrPort> Parse(std::string_view text);

  const IPAddr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  std::string ToString() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort&, const AddrPort&) = default;
  std::size_t Hash() const { return addr_.Hash() * 31 + port_; }

 private:
  IPAddr addr_;
  std::uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  // bits outside [0, addr.BitLen()] give an unset prefix. Host bits are kept.
  Prefix(IPAddr addr, int bits);
  // "addr/len"; host bits are kept (Masked() clears them).
  static Result<Prefix> Parse(std::string_view text);

  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  Prefix Masked() const;
  // True when ip lies in the prefix. The families must match: a mapped
  // address never lies in an IPv4 prefix.
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const Prefix& o) const;
  std::string ToString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend std::strong_ordering operator<=>(const Prefix&, const Prefix&) = default;
  std::size_t Hash() const { return addr_.Hash() * 131 + static_cast<std::size_t>(bits_ + 1); }

 private:
  IPAddr addr_;
  int bits_ = -1;
};

}  // namespace velmo

template <>
struct std::hash<velmo::IPAddr> {
  std::size_t operator()(const velmo::IPAddr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<velmo::AddrPort> {
  std::size_t operator()(const velmo::AddrPort& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<velmo::Prefix> {
  std::size_t operator()(const velmo::Prefix& p) const noexcept { return p.Hash(); }
};
