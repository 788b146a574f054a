// Matchers for the three kinds of log lines the reader looks for. Each is a
// hand-written scanner equal to its regular expression (shown above it) and
// linear in the line's length, so that lines of megabytes cost no more than
// one pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace velmo::gamelog {

// (aresriot\.[a-z0-9-]+\.[a-z0-9]+-gp-([a-z]+)-(\d+))=(\d+)
struct PingPair {
  std::string_view id;    // group 1
  std::string_view city;  // group 2
  std::string_view num;   // group 3
  std::string_view ping;  // group 4
};
// Every non-overlapping match, left to right.
std::vector<PingPair> FindPingPairs(std::string_view line);

// ^\[(\d{4}\.\d{2}\.\d{2}-\d{2}\.\d{2}\.\d{2}):\d+\]
// Group 1 read as a UTC time; none when the line does not start so or the
// date or time is out of range.
std::optional<WallTime> LineStamp(std::string_view line);

// Beginning travel to (\d{1,3}(?:\.\d{1,3}){3}:\d+)
// Group 1 of the first match.
std::optional<std::string_view> FindTravel(std::string_view line);

}  // namespace velmo::gamelog
