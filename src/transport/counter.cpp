#include "transport/counter.h"

#include <array>
#include <cstring>

namespace velmo::transport {

IPAddr DestinationOf(std::span<const std::uint8_t> p) {
  if (p.empty()) return {};
  switch (p[0] >> 4) {
    case 4:
      if (p.size() >= 20) return IPAddr::V4Bytes(p.data() + 16);
      break;
    case 6:
      if (p.size() >= 40) {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), p.data() + 24, 16);
        return IPAddr::V6(b);
      }
      break;
  }
  return {};
}

std::shared_ptr<Counter> NewCounter(std::shared_ptr<wg::Tun> inner) { return std::make_shared<Counter>(std::move(inner)); }

Result<std::size_t> Counter::Read(wg::Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) {
  auto n = inner_->Read(bufs, sizes, offset);
  if (!n || *n == 0) return n;
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < *n; ++i) {
    if (bufs[i].size() < offset) continue;
    std::size_t len = std::min(sizes[i], bufs[i].size() - offset);
    IPAddr dst = DestinationOf(std::span<const std::uint8_t>(bufs[i].data() + offset, len));
    if (!dst.IsValid()) continue;
    auto it = counts_.find(dst);
    if (it == counts_.end()) {
      if (counts_.size() >= kMaxAddresses) counts_.clear();
      it = counts_.emplace(dst, 0).first;
    }
    ++it->second;
  }
  return n;
}

std::map<IPAddr, std::uint64_t> Counter::Packets() const {
  std::lock_guard lk(mu_);
  return {counts_.begin(), counts_.end()};
}

}  // namespace velmo::transport
