// A reader of Valve's KeyValues text (the .vdf and .acf files). Bytes are
// taken as they are; no character set is decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo::library {

// Deeper nesting than this is refused (Steam's own files nest a few levels).
inline constexpr int kMaxVDFDepth = 64;
// Longer texts are refused.
inline constexpr std::size_t kMaxVDFSize = 16 * 1024 * 1024;

// One node: a key with either a value or children, in file order. The root
// has neither key nor value; its children are the top-level pairs.
struct vdf {
  std::string key;
  std::string val;
  std::vector<vdf> kids;

  // The first child whose key equals key without regard to (ASCII) case, or
  // nullptr.
  const vdf* child(std::string_view key) const;
  // That child's children; empty when there is no such child.
  const std::vector<vdf>& children(std::string_view key) const;
  // That child's value; empty when there is no such child.
  std::string_view str(std::string_view key) const;
};

// str of a node that may be absent.
std::string_view str(const vdf* n, std::string_view key);

// The tree of a whole text, or an error whose text says what is wrong:
// "unterminated string", "unexpected end of input", "unexpected \"}\" at
// offset 1", "key \"a\" has no value", "unexpected \"}\" after key \"a\"".
Result<vdf> parseVDF(std::string_view text);

}  // namespace velmo::library
