// JSON encoding of the records, without the JSON library in the header.
//
// A record type T gets ToJSON/FromJSON by defining, in a .cpp file that
// includes base/jsonx.h, a visitor
//     template <class IO> void Visit(IO& io, T& r) { io("key", r.Field); ... }
// and instantiating the pair with VELMO_JSON(T). Keys are written in the
// visitor's order; on reading, unknown keys are ignored and missing or null
// keys leave the field at its zero value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

// A JSON value passed through unchanged; empty text means absent.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

template <class T>
std::string ToJSON(const T& v);

// Compact by default; indent > 0 pretty-prints with that many blanks.
template <class T>
std::string ToJSONIndent(const T& v, int indent);

template <class T>
Result<T> FromJSON(std::string_view text);

}  // namespace velmo
