#include "rules/prefixset.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <tuple>

namespace velmo::rules {

namespace {

// 128-bit arithmetic: GCC and mingw-w64 GCC both provide it.
__extension__ typedef unsigned __int128 U128;

// A prefix as a number: IPv4 addresses use the low 32 bits.
struct Net {
  bool v6 = false;
  U128 addr = 0;
  int bits = 0;

  int width() const { return v6 ? 128 : 32; }
  friend auto operator<=>(const Net& x, const Net& y) {
    return std::tie(x.v6, x.addr, x.bits) <=> std::tie(y.v6, y.addr, y.bits);
  }
  friend bool operator==(const Net&, const Net&) = default;
};

// The host bits of a prefix of this length.
U128 hostMask(int width, int bits) {
  int host = width - bits;
  if (host <= 0) return 0;
  if (host >= 128) return ~U128(0);
  return (U128(1) << host) - 1;
}

Net masked(Net n) {
  n.addr &= ~hostMask(n.width(), n.bits);
  return n;
}

// True when both share the leading bits of the shorter one.
bool overlaps(const Net& x, const Net& y) {
  if (x.v6 != y.v6) return false;
  int bits = std::min(x.bits, y.bits);
  return ((x.addr ^ y.addr) & ~hostMask(x.width(), bits)) == 0;
}

bool contains(const Net& outer, const Net& inner) { return outer.bits <= inner.bits && overlaps(outer, inner); }

U128 number(const IPAddr& a) {
  if (a.Is4()) return a.As4();
  U128 v = 0;
  for (auto b : a.As16()) v = (v << 8) | b;
  return v;
}

IPAddr address(bool v6, U128 v) {
  if (!v6) return IPAddr::V4(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 16; i-- > 0;) {
    b[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return IPAddr::V6(b);
}

Prefix toPrefix(const Net& n) { return Prefix(address(n.v6, n.addr), n.bits); }

// The prefix as it stands, host bits kept; nullopt when invalid.
std::optional<Net> raw(const Prefix& p) {
  if (!p.IsValid()) return std::nullopt;
  return Net{p.Addr().Is6(), number(p.Addr()), p.Bits()};
}

// The normal-form members of a list before sorting: mapped prefixes become
// IPv4, host bits are cleared.
std::optional<Net> normalised(const Prefix& p) {
  if (!p.IsValid()) return std::nullopt;
  const IPAddr& a = p.Addr();
  if (a.Is4In6()) {
    if (p.Bits() < 96) return std::nullopt;
    return masked(Net{false, number(a.Unmap()), p.Bits() - 96});
  }
  return masked(Net{a.Is6(), number(a), p.Bits()});
}

std::vector<Net> aggregate(std::vector<Net> in) {
  std::sort(in.begin(), in.end());
  std::vector<Net> out;
  out.reserve(in.size());
  for (const Net& n : in) {
    if (!out.empty() && contains(out.back(), n)) continue;
    out.push_back(n);
    while (out.size() >= 2) {
      const Net& x = out[out.size() - 2];
      const Net& y = out.back();
      if (x.v6 != y.v6 || x.bits != y.bits || x.bits == 0) break;
      Net parent = masked(Net{x.v6, x.addr, x.bits - 1});
      if (masked(Net{y.v6, y.addr, y.bits - 1}) != parent) break;
      out.pop_back();
      out.back() = parent;
    }
  }
  return out;
}

// Emits the parts of p outside every prefix of cut. cut holds only prefixes
// that overlap p, masked and sorted by address.
void cutOut(const Net& p, std::span<const Net> cut, std::vector<Net>& out) {
  if (cut.empty()) {
    out.push_back(p);
    return;
  }
  for (const Net& q : cut)
    if (q.bits <= p.bits) return;  // p lies inside q
  // Every q is longer than p, so each lies wholly inside one half.
  Net lower{p.v6, p.addr, p.bits + 1};
  Net upper{p.v6, p.addr | (U128(1) << (p.width() - p.bits - 1)), p.bits + 1};
  auto mid = std::partition_point(cut.begin(), cut.end(), [&](const Net& q) { return q.addr < upper.addr; });
  auto split = static_cast<std::size_t>(mid - cut.begin());
  cutOut(lower, cut.first(split), out);
  cutOut(upper, cut.subspan(split), out);
}

}  // namespace

std::vector<Prefix> Aggregate(const std::vector<Prefix>& list) {
  std::vector<Net> nets;
  nets.reserve(list.size());
  for (const auto& p : list)
    if (auto n = normalised(p)) nets.push_back(*n);
  std::vector<Prefix> out;
  for (const Net& n : aggregate(std::move(nets))) out.push_back(toPrefix(n));
  return out;
}

std::vector<Prefix> Subtract(const std::vector<Prefix>& a, const std::vector<Prefix>& b) {
  std::vector<Net> from;
  for (const auto& p : a)
    if (auto n = normalised(p)) from.push_back(*n);
  from = aggregate(std::move(from));

  // Masking an entry of b keeps the addresses it covers; sorting lets each
  // split hand the entries of one half on as one run.
  std::vector<Net> minus;
  for (const auto& p : b)
    if (auto n = raw(p)) minus.push_back(masked(*n));
  std::sort(minus.begin(), minus.end());

  std::vector<Net> out, cut;
  for (const Net& p : from) {
    cut.clear();
    for (const Net& q : minus)
      if (overlaps(p, q)) cut.push_back(q);
    cutOut(p, cut, out);
  }
  // A piece cut out of an IPv6 prefix inside the IPv4-mapped range has no
  // IPv6 form in a normal list: normalised it would read as IPv4 and add
  // addresses that a never held. Such pieces are left out.
  std::erase_if(out, [](const Net& n) { return n.v6 && n.bits >= 96 && (n.addr >> 32) == 0xFFFF; });
  std::vector<Prefix> result;
  for (const Net& n : aggregate(std::move(out))) result.push_back(toPrefix(n));
  return result;
}

IPAddr lastAddr(const Prefix& p) {
  auto n = raw(p);
  if (!n) return {};
  return address(n->v6, n->addr | hostMask(n->width(), n->bits));
}

}  // namespace velmo::rules
