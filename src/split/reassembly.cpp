/*
 * Gathers the fragments that share source, destination, identification and protocol, and hands out
 * the joined packet once its payload has no gaps. Add copies each piece to its offset, merges the
 * received ranges and removes the entry on completion or contradiction. Age counts from the
 * entry's first fragment, whichever that is, and later ones do not renew it.
 */
#include "split/reassembly.h"

#include <algorithm>

namespace velmo::split {

namespace {
constexpr std::size_t kMaxPacket = 65535;
}

bool Reassembly::Add(std::span<const std::uint8_t> p, const IPHdr& h, std::vector<std::uint8_t>& whole) {
  const MonoTime now = clock_.Now();
  const Key k{h.src, h.dst, h.id, h.proto};
  auto it = parts_.find(k);
  // Checked here too, so a reused identification does not join stale pieces when Expire has not
  // run.
  if (it != parts_.end() && now - it->second.born >= kIdle) {
    parts_.erase(it);
    it = parts_.end();
  }
  if (it == parts_.end()) {
    if (parts_.size() >= kMaxDatagrams) Expire();
    if (parts_.size() >= kMaxDatagrams) {
      auto oldest = std::min_element(parts_.begin(), parts_.end(),
                                     [](const auto& a, const auto& b) { return a.second.born < b.second.born; });
      parts_.erase(oldest);
    }
    it = parts_.emplace(k, Part{}).first;
    it->second.born = now;
  }
  Part& d = it->second;
  // Erasing ends the life of d, so callers must return at once.
  auto give_up = [&] {
    parts_.erase(it);
    return false;
  };
  const std::size_t off = std::size_t{Get16(&p[6]) & 0x1fffu} * 8;
  const std::size_t len = std::size_t{h.total} - h.hlen;
  const std::size_t end = off + len;
  // 65515 is the most payload a 20-byte header leaves room for. Offsets count 8-byte units, so a
  // piece with more to follow must fill whole units.
  if (end > kMaxPacket - 20 || (h.more && len % 8 != 0) || ++d.pieces > kMaxPieces) return give_up();
  if (!h.more) {
    if (d.known && d.length != end) return give_up();
    d.known = true;
    d.length = end;
  }
  // Catches data past the end in either order of arrival.
  if (d.known && (end > d.length || (!d.have.empty() && d.have.back().second > d.length))) return give_up();
  if (h.first) d.header.assign(p.begin(), p.begin() + h.hlen);
  if (len > 0) {
    if (d.data.size() < end) d.data.resize(end);
    std::copy(p.begin() + h.hlen, p.begin() + h.total, d.data.begin() + static_cast<std::ptrdiff_t>(off));
    d.have.emplace_back(off, end);
    std::sort(d.have.begin(), d.have.end());
    std::size_t w = 0;
    for (std::size_t r = 1; r < d.have.size(); ++r) {
      // <= also joins ranges that only touch: [0, 1400) and [1400, 2800) become [0, 2800).
      if (d.have[r].first <= d.have[w].second)
        d.have[w].second = std::max(d.have[w].second, d.have[r].second);
      else
        d.have[++w] = d.have[r];
    }
    d.have.resize(w + 1);
  }
  if (!d.known || d.header.empty()) return false;
  if (d.length > 0 && (d.have.size() != 1 || d.have[0] != std::pair<std::size_t, std::size_t>{0, d.length}))
    return false;
  // The earlier limit assumed 20 header bytes; options can make it 60.
  if (d.header.size() + d.length > kMaxPacket) return give_up();
  whole.assign(d.header.begin(), d.header.end());
  whole.insert(whole.end(), d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(d.length));
  Put16(&whole[2], static_cast<std::uint16_t>(whole.size()));
  Put16(&whole[6], 0);
  Put16(&whole[10], 0);
  Put16(&whole[10], Checksum(std::span<const std::uint8_t>(whole.data(), d.header.size())));
  parts_.erase(it);
  return true;
}

void Reassembly::Expire() {
  const MonoTime now = clock_.Now();
  std::erase_if(parts_, [&](const auto& e) { return now - e.second.born >= kIdle; });
}

}  // namespace velmo::split
