// Byte totals that never go backwards. The device counts per peer; when the
// tunnel's peer is replaced by another (a failover to another edge) the new
// one starts from zero, and a device may also restart a peer's count. The
// totals sum every peer's figures and treat a count that fell as a restart.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velmo::transport {

class ByteTotals {
 public:
  // The device's current figures of the peer with this key.
  void Note(const std::string& key, std::uint64_t rx, std::uint64_t tx);
  std::uint64_t Rx() const;
  std::uint64_t Tx() const;

 private:
  struct Count {
    std::uint64_t base = 0, last = 0;
    void Note(std::uint64_t v) {
      if (v < last) base += last;
      last = v;
    }
    std::uint64_t Total() const { return base + last; }
  };
  std::map<std::string, std::pair<Count, Count>> peers_;
};

}  // namespace velmo::transport
