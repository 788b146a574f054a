/*
 * Insert, Find and Erase walk from a key's home slot towards the first unused one, wrapping at the
 * end. The table is kept at most half full, so such a slot exists and each walk ends.
 */
#include "antiloss/keytable.h"

namespace velmo::antiloss {

void KeyTable::Grow() {
  std::vector<Slot> old = std::move(slots_);
  // Sizes stay powers of two, as masking with size minus one requires. The 129th key grows 256
  // slots to 512.
  slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
  // Insert counts the keys again as it places them.
  size_ = 0;
  for (const Slot& s : old)
    if (s.used) *Insert(s.key).first = s.flags;
}

std::pair<std::uint8_t*, bool> KeyTable::Insert(const PacketKey& k) {
  // At most half full, so that probe runs stay short.
  if (2 * (size_ + 1) > slots_.size()) Grow();
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Home(k);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used) {
      s = Slot{k, 0, true};
      ++size_;
      return {&s.flags, true};
    }
    if (s.key == k) return {&s.flags, false};
  }
}

std::uint8_t* KeyTable::Find(const PacketKey& k) {
  if (slots_.empty()) return nullptr;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Home(k);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key == k) return &s.flags;
  }
}

void KeyTable::Erase(const PacketKey& k) {
  if (slots_.empty()) return;
  std::size_t mask = slots_.size() - 1;
  std::size_t i = Home(k);
  for (;; i = (i + 1) & mask) {
    if (!slots_[i].used) return;
    if (slots_[i].key == k) break;
  }
  // Backward-shift deletion: pull later members of the run into the hole
  // when their home position allows it.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
    std::size_t home = Home(slots_[j].key);
    // An entry may move only if the hole lies between its home and its present slot. With hole 5
    // and j 7, home 4 moves but home 6 stays; the second case handles a run that wrapped past the
    // end.
    bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  --size_;
}

}  // namespace velmo::antiloss
