// The messages between the program and a window that runs as another process
// (on Linux, the window of a user the program serves as root). Each message
// is a frame: the body's length in four bytes (big-endian), then the body, a
// JSON object whose "t" names its kind and whose other members are strings,
// whole numbers, a list of strings ("list") or a list of name and value pairs
// ("pairs"). A body is at most kMaxMessage bytes; anything past that, cut
// short or not of this form is malformed, and ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmo::shell {

inline constexpr std::size_t kMaxMessage = 16u << 20;
inline constexpr std::size_t kFrameHeader = 4;

struct Msg {
  std::string t;
  std::map<std::string, std::string, std::less<>> str;
  std::map<std::string, std::int64_t, std::less<>> num;
  std::vector<std::string> list;
  std::vector<std::pair<std::string, std::string>> pairs;

  // A member of the message; Errc::Invalid when it is missing.
  Result<std::string> Str(std::string_view key) const;
  Result<std::int64_t> Num(std::string_view key) const;
};

std::string Encode(const Msg& m);
Result<Msg> Decode(std::string_view body);

// The frame of a body.
std::string Frame(std::string_view body);
// The body's length from a frame's header (kFrameHeader bytes); Errc::Invalid
// past limit.
Result<std::size_t> BodyLength(std::string_view header, std::size_t limit = kMaxMessage);

}  // namespace velmo::shell
