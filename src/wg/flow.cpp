#include "wg/flow.h"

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

}  // namespace velmo::wg
