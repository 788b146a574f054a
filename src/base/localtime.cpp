/*
 * Splits a moment into local calendar fields and the zone's offset, taken on Windows from two
 * mktime results and elsewhere from tm_gmtoff.
 */
#include "base/localtime.h"

namespace velmo {

LocalTime ToLocalTime(std::time_t secs) {
  LocalTime out;
#ifdef _WIN32
  localtime_s(&out.Fields, &secs);
  std::tm g{};
  gmtime_s(&g, &secs);
  g.tm_isdst = out.Fields.tm_isdst;
  std::tm local = out.Fields;
  out.OffsetSeconds = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&g)));
#else
  localtime_r(&secs, &out.Fields);
  out.OffsetSeconds = out.Fields.tm_gmtoff;
#endif
  return out;
}

}  // namespace velmo
