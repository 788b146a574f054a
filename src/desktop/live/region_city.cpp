#include "desktop/live/region_city.h"

#include "base/strings.h"

namespace velmo::desktop {

namespace {

std::string_view beforeComma(std::string_view s) {
  if (auto comma = s.find(','); comma != std::string_view::npos) s = s.substr(0, comma);
  return TrimSpace(s);
}

}  // namespace

std::string regionCity(std::string_view name) {
  constexpr std::string_view kDash = "\u2014";
  // With no city after the last dash the whole name stands, so a city is never empty.
  if (auto at = name.rfind(kDash); at != std::string_view::npos) {
    if (auto city = beforeComma(name.substr(at + kDash.size())); !city.empty()) return std::string(city);
  }
  return std::string(beforeComma(name));
}

}  // namespace velmo::desktop
