/*
 * Sums on demand over each key noted so far: Note creates a key's entry on first use and nothing
 * removes one, so a replaced peer's bytes stay counted.
 */
#include "transport/totals.h"

namespace velmo::transport {

void ByteTotals::Note(const std::string& key, std::uint64_t rx, std::uint64_t tx) {
  auto& p = peers_[key];
  p.first.Note(rx);
  p.second.Note(tx);
}

std::uint64_t ByteTotals::Rx() const {
  std::uint64_t n = 0;
  for (const auto& [k, p] : peers_) n += p.first.Total();
  return n;
}

std::uint64_t ByteTotals::Tx() const {
  std::uint64_t n = 0;
  for (const auto& [k, p] : peers_) n += p.second.Total();
  return n;
}

}  // namespace velmo::transport
