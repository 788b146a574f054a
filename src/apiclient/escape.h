// Percent-escaping of the parts of a request's URL.
#pragma once

#include <string>
#include <string_view>

namespace velmo::apiclient {

// s as one path segment: everything but letters, digits and "-._~" is
// percent-escaped, so "/" and " " stay inside the segment.
std::string EscapeSegment(std::string_view s);

// s as a query component: a space becomes "+", everything else but letters,
// digits and "-._~" is percent-escaped ("+" itself becomes "%2B").
std::string EscapeQuery(std::string_view s);

}  // namespace velmo::apiclient
