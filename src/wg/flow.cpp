#include "wg/flow.h"

#include <algorithm>
#include <array>
#include <optional>

namespace velmo::wg {

namespace {

struct Mix {
  std::uint32_t h = 2166136261u;
  void Add(std::span<const std::uint8_t> b) {
    for (std::uint8_t x : b) h = (h ^ x) * 16777619u;
  }
  std::uint8_t Bucket() const { return static_cast<std::uint8_t>((h >> 24) ^ (h >> 16) ^ (h >> 8) ^ h); }
};

bool Transport(std::uint8_t proto) { return proto == 6 || proto == 17; }

// Where a packet's flow is written: the protocol byte, the two addresses
// (source first) and, for TCP and UDP, the two ports after them.
struct Fields {
  std::size_t proto = 0, addr = 0, alen = 0, ports = 0;
  bool has_ports = false;
};

std::optional<Fields> Locate(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  unsigned version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;  // more fragments, or an offset
    return Fields{9, 12, 4, ihl, Transport(p[9]) && !fragment && ihl >= 20 && p.size() >= ihl + 4};
  }
  // Extension headers (fragments among them) are not walked: such packets
  // go by addresses alone.
  if (version == 6 && p.size() >= 40) return Fields{6, 8, 16, 40, Transport(p[6]) && p.size() >= 44};
  return std::nullopt;
}

}  // namespace

std::uint8_t FlowBucket(std::span<const std::uint8_t> p) {
  auto f = Locate(p);
  if (!f) return 0;
  Mix m;
  m.Add(p.subspan(f->proto, 1));
  m.Add(p.subspan(f->addr, 2 * f->alen));
  if (f->has_ports) m.Add(p.subspan(f->ports, 4));
  return m.Bucket();
}

std::uint8_t ConnectionBucket(std::span<const std::uint8_t> p) {
  auto f = Locate(p);
  if (!f) return 0;
  // The two ends (an address and its port) in one order whichever way the
  // packet goes.
  auto end = [&](std::size_t k) {
    std::array<std::uint8_t, 18> e{};
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(f->addr + k * f->alen), f->alen, e.begin());
    if (f->has_ports) std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(f->ports + 2 * k), 2, e.begin() + 16);
    return e;
  };
  auto a = end(0), b = end(1);
  if (b < a) std::swap(a, b);
  Mix m;
  m.Add(p.subspan(f->proto, 1));
  m.Add(a);
  m.Add(b);
  return m.Bucket();
}

}  // namespace velmo::wg
