/*
 * Finds the peer for an address by masking it to each prefix length in use, longest first, and
 * probing that length's hash map; the first hit wins. order_ lists the same prefixes in insertion
 * order, and an entry's pos is its index there, which lets Insert change an owner in both places
 * without a search. Insert and RemovePeer must keep the maps and order_ in step.
 */
#include "wg/protocol/allowed.h"

#include <algorithm>

namespace velmo::wg {
namespace {

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /8 the mask is
// ~0 << 24 = 0xff000000.
std::uint32_t Mask4(std::uint32_t a, int bits) { return bits == 0 ? 0 : a & (~std::uint32_t{0} << (32 - bits)); }

// Accepts lengths outside 0..64, which Find6 relies on: for /80 it passes 80 for hi, kept whole,
// and 16 for lo; for /32 lo gets -32 and becomes 0.
std::uint64_t Mask64(std::uint64_t v, int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return v;
  return v & (~std::uint64_t{0} << (64 - bits));
}

std::uint64_t Load64BE(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

template <class Vec>
auto& Bucket(Vec& v, int bits) {
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& b) { return b.first == bits; });
  if (it != v.end()) return it->second;
  // Keep the lengths sorted longest first.
  auto pos = std::find_if(v.begin(), v.end(), [&](const auto& b) { return b.first < bits; });
  // With lengths 32 and 8 present, 24 goes in before 8. Inserting can move the other buckets, so
  // don't hold a reference to one across this call.
  return v.insert(pos, {bits, {}})->second;
}

}  // namespace

// Without create, a missing length or address gives null and nothing is added. With create, a new
// entry has peer kNoPeer, by which Insert recognises it.
AllowedIPs::Entry* AllowedIPs::Slot(const Prefix& m, bool create) {
  if (m.Addr().Is4()) {
    if (!create) {
      for (auto& [bits, map] : v4_)
        if (bits == m.Bits()) {
          auto it = map.find(m.Addr().As4());
          return it == map.end() ? nullptr : &it->second;
        }
      return nullptr;
    }
    return &Bucket(v4_, m.Bits())[m.Addr().As4()];
  }
  const std::uint8_t* b = m.Addr().Bytes();
  Key6 k{Load64BE(b), Load64BE(b + 8)};
  if (!create) {
    for (auto& [bits, map] : v6_)
      if (bits == m.Bits()) {
        auto it = map.find(k);
        return it == map.end() ? nullptr : &it->second;
      }
    return nullptr;
  }
  return &Bucket(v6_, m.Bits())[k];
}

void AllowedIPs::Insert(const Prefix& p, PeerId peer) {
  if (!p.IsValid()) return;
  Prefix m = p.Masked();
  Entry* e = Slot(m, true);
  if (e->peer != kNoPeer) {
    e->peer = peer;
    // A replaced prefix keeps its old place in order_.
    order_[e->pos].second = peer;
    return;
  }
  e->peer = peer;
  e->pos = order_.size();
  order_.emplace_back(m, peer);
}

void AllowedIPs::RemovePeer(PeerId peer) {
  auto drop = [&](auto& vec) {
    for (auto& [bits, map] : vec) std::erase_if(map, [&](const auto& e) { return e.second.peer == peer; });
    // Empty buckets go, so lookups don't probe lengths no longer in use.
    std::erase_if(vec, [](const auto& b) { return b.second.empty(); });
  };
  drop(v4_);
  drop(v6_);
  std::size_t before = order_.size();
  std::erase_if(order_, [&](const auto& e) { return e.second == peer; });
  if (order_.size() == before) return;
  // Erasing shifted the later elements, so each pos is rewritten. Slot finds every remaining
  // prefix, since maps and order_ dropped the same peer.
  for (std::size_t i = 0; i < order_.size(); ++i) Slot(order_[i].first, false)->pos = i;
}

void AllowedIPs::Clear() {
  v4_.clear();
  v6_.clear();
  order_.clear();
}

PeerId AllowedIPs::Find4(std::uint32_t a) const {
  for (const auto& [bits, map] : v4_) {
    auto it = map.find(Mask4(a, bits));
    if (it != map.end()) return it->second.peer;
  }
  return kNoPeer;
}

PeerId AllowedIPs::Find6(Key6 a) const {
  for (const auto& [bits, map] : v6_) {
    Key6 k{Mask64(a.hi, bits), Mask64(a.lo, bits - 64)};
    auto it = map.find(k);
    if (it != map.end()) return it->second.peer;
  }
  return kNoPeer;
}

PeerId AllowedIPs::Lookup(const IPAddr& ip) const {
  if (ip.Is4()) return Find4(ip.As4());
  if (ip.Is6()) return Lookup6(ip.Bytes());
  return kNoPeer;
}

PeerId AllowedIPs::Lookup4(const std::uint8_t* b) const {
  if (v4_.empty()) return kNoPeer;
  return Find4(std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3]);
}

PeerId AllowedIPs::Lookup6(const std::uint8_t* b) const {
  if (v6_.empty()) return kNoPeer;
  return Find6(Key6{Load64BE(b), Load64BE(b + 8)});
}

std::vector<Prefix> AllowedIPs::PrefixesOf(PeerId peer) const {
  std::vector<Prefix> out;
  for (const auto& [p, id] : order_)
    if (id == peer) out.push_back(p);
  return out;
}

std::size_t AllowedIPs::Size() const { return order_.size(); }

}  // namespace velmo::wg
