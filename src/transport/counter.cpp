#include "transport/counter.h"

#include <array>
#include <cstring>

#include "base/strings.h"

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
  if (n) Count(bufs, sizes, *n, offset);
  return n;
}

Result<std::size_t> Counter::AttachQueues(std::size_t want) {
  if (!queues_) return std::size_t{1};
  return queues_->AttachQueues(want);
}

Result<std::size_t> Counter::ReadQueue(std::size_t q, wg::Buffers bufs, std::span<std::size_t> sizes,
                                       std::span<bool> partial, std::size_t offset) {
  if (!queues_) {
    if (q != 0 || !partial.empty()) return Fail(Errc::Invalid, Cat("tun: no queue ", q));
    return Read(bufs, sizes, offset);
  }
  auto n = queues_->ReadQueue(q, bufs, sizes, partial, offset);
  if (n) Count(bufs, sizes, *n, offset);
  return n;
}

Result<std::size_t> Counter::WriteQueue(std::size_t q, wg::Buffers bufs, std::size_t offset) {
  if (!queues_) {
    if (q != 0) return Fail(Errc::Invalid, Cat("tun: no queue ", q));
    return inner_->Write(bufs, offset);
  }
  return queues_->WriteQueue(q, bufs, offset);
}

Result<void> Counter::WritePartialQueue(std::size_t q, std::span<const std::uint8_t> pkt) {
  if (!queues_) return Fail(Errc::Invalid, Cat("tun: no queue ", q));
  return queues_->WritePartialQueue(q, pkt);
}

void Counter::Count(wg::Buffers bufs, std::span<const std::size_t> sizes, std::size_t n, std::size_t offset) {
  if (n == 0) return;
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < n; ++i) {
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
}

std::map<IPAddr, std::uint64_t> Counter::Packets() const {
  std::lock_guard lk(mu_);
  return {counts_.begin(), counts_.end()};
}

}  // namespace velmo::transport
