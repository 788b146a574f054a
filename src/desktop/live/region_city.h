// The city part of a region's display name.
#pragma once

#include <string>
#include <string_view>

namespace velmo::desktop {

// The text after the last em dash (all of it when there is none), cut at its
// first comma and trimmed: "Европа — Франкфурт, Германия" gives "Франкфурт".
std::string regionCity(std::string_view name);

}  // namespace velmo::desktop
