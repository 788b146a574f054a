#include "desktop/live/region_city.h"

#include <map>
#include <string>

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

std::string cityIn(std::string_view city) {
  static const std::map<std::string, std::string, std::less<>> forms = {
      {"Москва", "Москве"},
      {"Амстердам", "Амстердаме"},
      {"Франкфурт", "Франкфурте"},
      {"Санкт-Петербург", "Санкт-Петербурге"},
  };
  auto it = forms.find(city);
  return it == forms.end() ? std::string(city) : it->second;
}

}  // namespace velmo::desktop
