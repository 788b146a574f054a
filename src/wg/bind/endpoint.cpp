#include "wg/bind/endpoint.h"

#include <cstring>

namespace velmo::wg {

std::size_t Endpoint::DstToBytes(std::span<std::uint8_t, 18> out) const {
  const IPAddr& a = dst_.Addr();
  std::size_t n = a.Is4() ? 4 : a.Is6() ? 16 : 0;
  if (n) std::memcpy(out.data(), a.Bytes(), n);
  out[n] = static_cast<std::uint8_t>(dst_.Port() & 0xff);
  out[n + 1] = static_cast<std::uint8_t>(dst_.Port() >> 8);
  return n + 2;
}

}  // namespace velmo::wg
