// The calendar fields of a moment in the computer's time zone, with the
// zone's offset from UTC at that moment.
#pragma once

#include <ctime>

namespace velmo {

struct LocalTime {
  std::tm Fields{};
  long OffsetSeconds = 0;  // east of UTC is positive
};

LocalTime ToLocalTime(std::time_t secs);

}  // namespace velmo
