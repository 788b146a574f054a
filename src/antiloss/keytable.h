// A flat hash table from packet key to a flags byte, for the arrival table:
// open addressing with linear probing, so the receive path allocates nothing
// once the table has grown to its working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "antiloss/format.h"

namespace velmo::antiloss {

class KeyTable {
 public:
  // The key's flags, inserted as 0 when new; true when it was new. The
  // pointer is valid until the next Insert or Erase.
  std::pair<std::uint8_t*, bool> Insert(const PacketKey& k);
  std::uint8_t* Find(const PacketKey& k);
  void Erase(const PacketKey& k);
  std::size_t Size() const { return size_; }

 private:
  struct Slot {
    PacketKey key;
    std::uint8_t flags = 0;
    bool used = false;
  };
  std::size_t Home(const PacketKey& k) const { return PacketKeyHash{}(k) & (slots_.size() - 1); }
  void Grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace velmo::antiloss
