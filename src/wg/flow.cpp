#include "wg/flow.h"

#include <algorithm>
#include <array>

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

}  // namespace

std::uint8_t FlowBucket(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  Mix m;
  unsigned version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    std::uint8_t proto = p[9];
    bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;  // more fragments, or an offset
    m.Add(p.subspan(9, 1));
    m.Add(p.subspan(12, 8));
    if (Transport(proto) && !fragment && ihl >= 20 && p.size() >= ihl + 4) m.Add(p.subspan(ihl, 4));
    return m.Bucket();
  }
  if (version == 6 && p.size() >= 40) {
    std::uint8_t next = p[6];
    m.Add(p.subspan(6, 1));
    m.Add(p.subspan(8, 32));
    // Extension headers (fragments among them) are not walked: such
    // packets go by addresses alone.
    if (Transport(next) && p.size() >= 44) m.Add(p.subspan(40, 4));
    return m.Bucket();
  }
  return 0;
}

std::uint8_t ConnectionBucket(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  // The protocol, then the two ends (an address and its port, when the
  // packet has ports) in one order whichever way the packet goes.
  auto mix = [&](std::size_t proto, std::size_t addr, std::size_t alen, std::size_t ports, bool has_ports) {
    auto end = [&](std::size_t k) {
      std::array<std::uint8_t, 18> e{};
      std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(addr + k * alen), alen, e.begin());
      if (has_ports) std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(ports + 2 * k), 2, e.begin() + 16);
      return e;
    };
    auto a = end(0), b = end(1);
    if (b < a) std::swap(a, b);
    Mix m;
    m.Add(p.subspan(proto, 1));
    m.Add(a);
    m.Add(b);
    return m.Bucket();
  };
  unsigned version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;
    return mix(9, 12, 4, ihl, Transport(p[9]) && !fragment && ihl >= 20 && p.size() >= ihl + 4);
  }
  if (version == 6 && p.size() >= 40) return mix(6, 8, 16, 40, Transport(p[6]) && p.size() >= 44);
  return 0;
}

}  // namespace velmo::wg
