#include "desktop/region_city.h"

#include "base/strings.h"

namespace velmo::desktop {

std::string regionCity(std::string_view name) {
  constexpr std::string_view kDash = "\u2014";
  if (auto at = name.rfind(kDash); at != std::string_view::npos) name.remove_prefix(at + kDash.size());
  if (auto comma = name.find(','); comma != std::string_view::npos) name = name.substr(0, comma);
  return std::string(TrimSpace(name));
}

}  // namespace velmo::desktop
