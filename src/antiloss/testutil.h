// Datagram builders for the copy layer's tests.
#pragma once

#include <cstdint>
#include <vector>

namespace velmo::antiloss::test {

inline void Put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A transport message: junk bytes (each 0xA5, so bit 0 is set), the type,
// receiver and counter, then body-16 more bytes (payload and tag).
inline std::vector<std::uint8_t> Data(std::size_t junk, std::size_t body, std::uint64_t counter,
                                      std::uint32_t type = 4, std::uint32_t receiver = 7) {
  std::vector<std::uint8_t> d(junk + body, 0xA5);
  Put32(d, junk, type);
  Put32(d, junk + 4, receiver);
  Put32(d, junk + 8, static_cast<std::uint32_t>(counter));
  Put32(d, junk + 12, static_cast<std::uint32_t>(counter >> 32));
  return d;
}

}  // namespace velmo::antiloss::test
