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
  // The address first: 32 bytes rather than 48, and the large lists of
  // Subtract are mostly memory traffic.
  U128 addr = 0;
  int bits = 0;
  bool v6 = false;

  Net() = default;
  Net(bool six, U128 a, int b) : addr(a), bits(b), v6(six) {}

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

// The walk of aggregate over a list already sorted, in place: what it keeps
// never runs ahead of what it reads.
void merge(std::vector<Net>& list) {
  std::size_t n = 0;  // list[0, n) is the result so far
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Net next = list[i];
    if (n > 0 && contains(list[n - 1], next)) continue;
    list[n++] = next;
    while (n >= 2) {
      const Net& x = list[n - 2];
      const Net& y = list[n - 1];
      if (x.v6 != y.v6 || x.bits != y.bits || x.bits == 0) break;
      Net parent = masked(Net{x.v6, x.addr, x.bits - 1});
      if (masked(Net{y.v6, y.addr, y.bits - 1}) != parent) break;
      --n;
      list[n - 1] = parent;
    }
  }
  list.resize(n);
}

std::vector<Net> aggregate(std::vector<Net> in) {
  if (!std::is_sorted(in.begin(), in.end())) std::sort(in.begin(), in.end());
  merge(in);
  return in;
}

// Emits the parts of p outside every prefix of cut. cut holds only prefixes
// that overlap p, masked, sorted by address and none inside another: so
// when one holds p, it is the only one.
void cutOut(const Net& p, std::span<const Net> cut, std::vector<Net>& out) {
  if (cut.empty()) {
    out.push_back(p);
    return;
  }
  if (cut.front().bits <= p.bits) return;  // p lies inside it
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

  // Masking an entry of b keeps the addresses it covers; an entry inside an
  // earlier one removes nothing more. What is left is sorted and disjoint,
  // so the entries that overlap a prefix of a are found by binary search:
  // the one before its address, which may hold it, and the run of those
  // that start inside it. Entries are not turned into another family or
  // form, so b is still taken as it stands.
  std::vector<Net> minus;
  minus.reserve(b.size());
  for (const auto& p : b)
    if (auto n = raw(p)) minus.push_back(masked(*n));
  if (!std::is_sorted(minus.begin(), minus.end())) std::sort(minus.begin(), minus.end());
  std::size_t kept = 0;
  for (const Net& q : minus)
    if (kept == 0 || !contains(minus[kept - 1], q)) minus[kept++] = q;
  minus.resize(kept);

  std::vector<Net> out;
  out.reserve(from.size() + minus.size());
  for (const Net& p : from) {
    const Net last{p.v6, p.addr | hostMask(p.width(), p.bits), p.width()};
    auto lo = std::lower_bound(minus.begin(), minus.end(), Net{p.v6, p.addr, 0});
    if (lo != minus.begin() && contains(*std::prev(lo), p)) continue;  // p lies inside it
    auto hi = std::upper_bound(lo, minus.end(), last);
    cutOut(p, std::span<const Net>(lo, hi), out);
  }
  // A piece cut out of an IPv6 prefix inside the IPv4-mapped range has no
  // IPv6 form in a normal list: normalised it would read as IPv4 and add
  // addresses that a never held. Such pieces are left out.
  std::erase_if(out, [](const Net& n) { return n.v6 && n.bits >= 96 && (n.addr >> 32) == 0xFFFF; });
  // The pieces come out in order: each prefix of a's in turn, lower half
  // first.
  merge(out);
  std::vector<Prefix> result;
  result.reserve(out.size());
  for (const Net& n : out) result.push_back(toPrefix(n));
  return result;
}

IPAddr lastAddr(const Prefix& p) {
  auto n = raw(p);
  if (!n) return {};
  return address(n->v6, n->addr | hostMask(n->width(), n->bits));
}

}  // namespace velmo::rules
