// Address tables of the split device: sorted, merged IPv4 address ranges,
// looked up by binary search.
#pragma once

#include <cstdint>
#include <vector>

#include "base/netaddr.h"

namespace velmo::split {

// An inclusive range of IPv4 addresses as host-order numbers.
struct Span {
  std::uint32_t lo = 0, hi = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Sorted by lo, neither overlapping nor touching.
class Spans {
 public:
  Spans() = default;
  // Keeps only IPv4 prefixes, masks each, and merges overlapping and
  // adjacent ranges.
  explicit Spans(const std::vector<Prefix>& prefixes);

  bool Has(std::uint32_t a) const;
  bool Has(const IPAddr& a) const { return a.Is4() && Has(a.As4()); }
  const std::vector<Span>& List() const { return s_; }

 private:
  std::vector<Span> s_;
};

// The tunnel and block tables, replaced together.
struct Table {
  Spans tunnel, block;
};

}  // namespace velmo::split
