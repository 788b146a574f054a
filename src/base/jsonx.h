// The JSON visitor machinery. Include only from .cpp files: it brings in the
// whole JSON library.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace velmo::json {

using Json = nlohmann::ordered_json;

// Field options.
inline constexpr int kAlways = 0;
// Leaves the key out when IsEmpty says so; a nested plain record is therefore still written.
inline constexpr int kOmitEmpty = 1;
// A list written as an array even when empty; an unset optional list is
// still null.
inline constexpr int kArray = 2;

struct DecodeError {
  std::string what;
};

// The deepest nesting of arrays and objects a text may have. Printing a value
// recurses once per level, so a deeper text from outside would exhaust the
// stack; no record of ours comes near this.
inline constexpr int kMaxDepth = 512;

// Whether the arrays and objects of a JSON text nest deeper than kMaxDepth.
// Brackets inside strings do not count; the text need not be well formed.
inline bool TooDeep(std::string_view text) {
  // The outermost bracket counts as level one, so 512 nested brackets pass and the 513th stops the
  // scan. It is a flat loop, so the text's depth costs no stack here.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // Stray closing brackets can take this below zero; such a text is malformed and the parser
      // rejects it.
      --depth;
    }
  }
  return false;
}

// These traits pick the branch in IsEmpty, Value and Read at compile time. A type that matches
// none is taken for a record and needs a Visit.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

class Writer;
class Reader;

template <class T>
concept Address = std::same_as<T, IPAddr> || std::same_as<T, AddrPort> || std::same_as<T, Prefix>;

// ---- writing ----

template <class T>
bool IsEmpty(const T& v) {
  // Zero numbers and false count as empty, but an optional is empty only when unset: one holding 0
  // is still written under kOmitEmpty.
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, RawJSON>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (Address<T>)
    return !v.IsValid();
  else
    return false;  // a plain record is never empty
}

// An empty list, or a set optional holding an empty list.
template <class T>
bool IsEmptyList(const T& v) {
  if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value) return v && v->empty();
    return false;
  } else {
    return false;
  }
}

class Writer {
 public:
  // Starts as an object, so a record that writes no fields prints as {} and not null.
  Json j = Json::object();

  template <class T>
  void operator()(const char* key, const T& v, int opt = kAlways) {
    // The options are compared whole, not as bits, so they cannot be combined: kOmitEmpty | kArray
    // is 3 and matches neither test.
    if (opt == kOmitEmpty && IsEmpty(v)) return;
    if (opt == kArray && IsEmptyList(v)) {
      j[key] = Json::array();
      return;
    }
    j[key] = Value(v);
  }
  // Writes the fields of an embedded record at this level.
  template <class T>
  void Embed(T& v);

  template <class T>
  static Json Value(const T& v);
};

template <class T>
Json Writer::Value(const T& v) {
  // The order of the branches matters: bool is also an unsigned type to the type traits, so it
  // must be caught before the integer branches or it would print as 0 or 1.
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    // Whole values print without a fraction ("40", not "40.0"), as the
    // service's own encoder writes them.
    double d = static_cast<double>(v);
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -9.0e15 && d < 9.0e15 && !(d == 0 && std::signbit(d)))
      return static_cast<std::int64_t>(d);
    // Fractions such as 40.5 stay doubles, and so does negative zero, whose sign an integer would
    // lose.
    return d;
  } else if constexpr (std::is_unsigned_v<T>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (Address<T>) {
    return v.ToString();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    // Depth is checked before parsing because the parsed value becomes part of the record and is
    // printed recursively with it. Absent, too deep and malformed text all come out as null.
    if (v.text.empty() || TooDeep(v.text)) return nullptr;
    auto parsed = Json::parse(v.text, nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return Value(*v);
  } else if constexpr (IsVector<T>::value) {
    // An empty list is null here; the array form comes only from kArray on the field itself, so an
    // empty list inside another list is null too.
    if (v.empty()) return nullptr;
    Json a = Json::array();
    for (const auto& x : v) a.push_back(Value(x));
    return a;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return nullptr;
    Json o = Json::object();
    for (const auto& [k, x] : v) o[k] = Value(x);
    return o;
  } else {
    Writer w;
    // One Visit serves both directions and so takes a mutable reference; the const is cast away
    // for that, and Writer itself only reads the fields.
    Visit(w, const_cast<T&>(v));
    return std::move(w.j);
  }
}

template <class T>
void Writer::Embed(T& v) {
  Visit(*this, v);
}

// ---- reading ----

class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}

  template <class T>
  void operator()(const char* key, T& v, int = kAlways) {
    auto it = j_.find(key);
    // The field keeps what it held. Decode and the list and map branches start from a fresh T{},
    // which is what makes a missing key read as zero.
    if (it == j_.end() || it->is_null()) return;
    Read(*it, v, key);
  }
  template <class T>
  void Embed(T& v) {
    Visit(*this, v);
  }

  template <class T>
  static void Read(const Json& j, T& v, const char* key);

 private:
  // Only a reference, so the parsed value must outlive the Reader.
  const Json& j_;
};

[[noreturn]] inline void Bad(const char* key, const char* want) {
  throw DecodeError{Cat("json: cannot read ", key ? key : "value", ": want ", want)};
}

template <class T>
void Reader::Read(const Json& j, T& v, const char* key) {
  // Record fields that are null never get here, but list and map elements do: [1,null] read as a
  // list of integers gives 1 and 0.
  if (j.is_null()) {
    v = T{};
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) Bad(key, "text");
    v = j.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) Bad(key, "boolean");
    v = j.template get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) Bad(key, "number");
    v = static_cast<T>(j.template get<double>());
  } else if constexpr (std::is_unsigned_v<T>) {
    // The parser holds non-negative integers as unsigned, but a Json built from a signed C++ value
    // holds them as signed. Both are accepted; negatives and fractions, 3.0 included, are not.
    if (!j.is_number_unsigned()) {
      if (j.is_number_integer() && j.template get<std::int64_t>() >= 0) {
        // fallthrough below
      } else {
        Bad(key, "unsigned integer");
      }
    }
    std::uint64_t u = j.template get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) Bad(key, "smaller integer");
    v = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) Bad(key, "integer");
    // Tested before the signed conversion below: 18446744073709551615 would turn into -1 there and
    // pass the range check.
    if (j.is_number_unsigned() && j.template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      Bad(key, "smaller integer");
    std::int64_t x = j.template get<std::int64_t>();
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) Bad(key, "smaller integer");
    v = static_cast<T>(x);
  } else if constexpr (Address<T>) {
    if (!j.is_string()) Bad(key, "address text");
    const auto& s = j.template get_ref<const std::string&>();
    // Empty text means no address and gives the zero value, not a parse error.
    if (s.empty()) {
      v = T{};
      return;
    }
    auto r = T::Parse(s);
    if (!r) throw DecodeError{Cat("json: ", key ? key : "value", ": ", r.error().Text())};
    v = *r;
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    // The text is printed anew from the parsed value, not copied from the input: [1, 2] is kept as
    // [1,2].
    v.text = j.dump();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type x{};
    Read(j, x, key);
    v = std::move(x);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) Bad(key, "list");
    v.clear();
    for (const auto& x : j) {
      typename T::value_type e{};
      // Elements are read under the list's own key, so an error names the list but not the
      // position in it.
      Read(x, e, key);
      v.push_back(std::move(e));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) Bad(key, "object");
    v.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type e{};
      Read(it.value(), e, key);
      v.emplace(it.key(), std::move(e));
    }
  } else {
    if (!j.is_object()) Bad(key, "object");
    Reader r(j);
    Visit(r, v);
  }
}

template <class T>
Json Encode(const T& v) {
  return Writer::Value(v);
}

template <class T>
Result<T> Decode(const Json& j) {
  // Filled in place, but returned only if the whole read succeeds; an error part way discards it.
  // Exceptions from Reader and from the JSON library end here as Errc::Invalid.
  T v{};
  try {
    Reader::Read(j, v, nullptr);
  } catch (const DecodeError& e) {
    return Fail(Errc::Invalid, e.what);
  } catch (const std::exception& e) {
    return Fail(Errc::Invalid, Cat("json: ", e.what()));
  }
  return v;
}

template <class T>
Result<T> DecodeText(std::string_view text) {
  // Refused before parsing, so no value is built from a text that is too deep, and unclosed
  // brackets get this error rather than the malformed one.
  if (TooDeep(text)) return Fail(Errc::Invalid, Cat("json: nested deeper than ", kMaxDepth, " levels"));
  auto j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(Errc::Invalid, "json: malformed JSON");
  return Decode<T>(j);
}

// Dumps with invalid UTF-8 replaced rather than thrown on.
inline std::string Dump(const Json& j, int indent = -1) {
  // A negative indent prints everything on one line; zero would already add line breaks.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmo::json

// Instantiates ToJSON, ToJSONIndent and FromJSON for T; place it after Visit(IO&, T&).
#define VELMO_JSON(T)                                                                                         \
  template <>                                                                                                 \
  std::string velmo::ToJSON<T>(const T& v) { return velmo::json::Dump(velmo::json::Encode(v)); }              \
  template <>                                                                                                 \
  std::string velmo::ToJSONIndent<T>(const T& v, int indent) {                                                \
    return velmo::json::Dump(velmo::json::Encode(v), indent);                                                 \
  }                                                                                                           \
  template <>                                                                                                 \
  velmo::Result<T> velmo::FromJSON<T>(std::string_view text) { return velmo::json::DecodeText<T>(text); }
