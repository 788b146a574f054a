// Paths and queries of the requests the simulator answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::sim {

// Percent-decoding; "+" stays "+" (paths), unless plus_is_space (queries).
std::string Unescape(std::string_view s, bool plus_is_space = false);
// The decoded segments of a path: "/v1/games/a%2Fb/rules" gives v1, games,
// a/b, rules.
std::vector<std::string> PathSegments(std::string_view path);
// The decoded value of the first key=value pair with this key.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace velmo::sim
