/*
 * Scales each dimension to screen pixels first, then caps it by the work area.
 */
#include "shell/fit.h"

#include <algorithm>
#include <cstdint>

namespace velmo::shell {

int ScaleToDPI(int v, unsigned dpi) {
  std::int64_t p = static_cast<std::int64_t>(v) * dpi;
  // Division truncates toward zero, so half the divisor goes in away from zero: -1 at 144 gives
  // -192 / 96 = -2.
  return static_cast<int>(p >= 0 ? (p + 48) / 96 : (p - 48) / 96);
}

Size MinTrackSize(Size least, unsigned dpi, Size work) {
  Size s{ScaleToDPI(least.width, dpi), ScaleToDPI(least.height, dpi)};
  if (work.width > 0) s.width = std::min(s.width, work.width);
  if (work.height > 0) s.height = std::min(s.height, work.height);
  return s;
}

}  // namespace velmo::shell
