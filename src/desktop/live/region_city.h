// The city part of a region's display name, and a city's name as the
// session's Russian texts put it after "в".
#pragma once

#include <string>
#include <string_view>

namespace velmo::desktop {

// The text after the last em dash (all of it when there is none), cut at its
// first comma and trimmed: "Европа — Франкфурт, Германия" gives "Франкфурт".
std::string regionCity(std::string_view name);

// The city in the locative ("Москва" gives "Москве"); other names unchanged.
std::string cityIn(std::string_view city);

}  // namespace velmo::desktop
