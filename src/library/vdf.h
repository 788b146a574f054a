// A reader of Valve's KeyValues text (the .vdf and .acf files). Bytes are
// taken as they are; no character set is decoded.
//
// One pass over the text, in time and memory linear in its size: the tree's
// strings are views into the document's own copy of the text (escapes are
// decoded in place) and every block's children lie side by side in one
// array. Timed by bench/library_bench.cpp.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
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
// has neither key nor value; its children are the top-level pairs. The views
// live as long as the document (VDF) they came from.
struct vdf {
  std::string_view key;
  std::string_view val;
  std::span<const vdf> kids;

  // The first child whose key equals key without regard to (ASCII) case, or
  // nullptr.
  const vdf* child(std::string_view key) const;
  // That child's children; empty when there is no such child.
  std::span<const vdf> children(std::string_view key) const;
  // That child's value; empty when there is no such child.
  std::string_view str(std::string_view key) const;
};

// A parsed text: the root node with the storage its views point into. It
// moves but does not copy.
class VDF : public vdf {
 public:
  VDF() = default;
  VDF(VDF&&) = default;
  VDF& operator=(VDF&&) = default;
  VDF(const VDF&) = delete;
  VDF& operator=(const VDF&) = delete;

 private:
  friend Result<VDF> parseVDF(std::string_view text);
  struct Release {
    void operator()(vdf* p) const noexcept { ::operator delete(static_cast<void*>(p)); }
  };
  std::unique_ptr<char[]> text_;
  std::unique_ptr<vdf, Release> nodes_;  // every node, made in place (vdf.cpp)
};

// str of a node that may be absent.
std::string_view str(const vdf* n, std::string_view key);

// The tree of a whole text, or an error whose text says what is wrong:
// "unterminated string", "unexpected end of input", "unexpected \"}\" at
// offset 1", "key \"a\" has no value", "unexpected \"}\" after key \"a\"".
Result<VDF> parseVDF(std::string_view text);

// Trees of files read before, so that a file whose bytes did not change is
// not parsed again. The caller still reads the file each time and hands over
// its bytes; a tree is given back only for the same path and the same bytes.
// Safe for several threads.
class VDFCache {
 public:
  // The tree of text, the file at path's bytes: the one parsed before when
  // the bytes are equal to those of then, else a new parse, kept for later.
  // A text that does not parse is not kept.
  Result<std::shared_ptr<const VDF>> Parse(const std::string& path, std::string text);
  // Forgets every file not asked for since the previous Sweep (a file gone
  // from the disk does not stay in memory).
  void Sweep();
  std::size_t Size() const;

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const VDF> tree;
    bool used = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> files_;
};

}  // namespace velmo::library
