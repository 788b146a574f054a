/*
 * Merges the prefixes' ranges once, up front, so a lookup is one binary search.
 */
#include "split/spans.h"

#include <algorithm>

namespace velmo::split {

Spans::Spans(const std::vector<Prefix>& prefixes) {
  std::vector<Span> v;
  for (const Prefix& p : prefixes) {
    if (!p.IsValid() || !p.Addr().Is4()) continue;
    std::uint32_t lo = p.Masked().Addr().As4();
    // A /24 gives 255; /0 is handled apart, as shifting 32 bits by 32 is undefined.
    std::uint32_t size_m1 = p.Bits() == 0 ? 0xffffffffu : (std::uint32_t{1} << (32 - p.Bits())) - 1;
    v.push_back({lo, lo + size_m1});
  }
  std::sort(v.begin(), v.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
  for (const Span& s : v) {
    // At the top address hi + 1 would wrap to 0 and hide an overlap.
    if (!s_.empty() && (s_.back().hi == 0xffffffffu || s_.back().hi + 1 >= s.lo)) {
      s_.back().hi = std::max(s_.back().hi, s.hi);
      continue;
    }
    s_.push_back(s);
  }
}

bool Spans::Has(std::uint32_t a) const {
  // Ranges are disjoint, so only the first ending at or after a can hold it.
  auto it = std::lower_bound(s_.begin(), s_.end(), a, [](const Span& s, std::uint32_t x) { return s.hi < x; });
  return it != s_.end() && a >= it->lo;
}

}  // namespace velmo::split
