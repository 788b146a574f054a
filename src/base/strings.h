// Small text helpers: concatenation of mixed values, Go-style quoting (%q),
// shortest round-trip numbers and strict integer parsing.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// Decimal text of integers and shortest round-trip text of doubles.
std::string FormatInt(std::int64_t v);
std::string FormatUint(std::uint64_t v);
std::string FormatDouble(double v);

namespace detail {
inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
inline void Append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::signed_integral T>
void Append(std::string& out, T v) { out += FormatInt(v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void Append(std::string& out, T v) { out += FormatUint(v); }
inline void Append(std::string& out, double v) { out += FormatDouble(v); }
// Anything with a ToString() member (addresses, prefixes).
template <class T>
  requires requires(const T& t) { { t.ToString() } -> std::convertible_to<std::string>; }
void Append(std::string& out, const T& v) { out += v.ToString(); }
}  // namespace detail

// Cat("route ", prefix, ": ", 3) joins the texts of its arguments.
template <class... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (detail::Append(out, args), ...);
  return out;
}

// Double-quoted text with backslash escapes, as Go's %q prints it: control
// characters and invalid UTF-8 are escaped, printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// True when s must be quoted as a log value: empty, or holding a blank, "=",
// a quote or a character that is not printable.
bool NeedsQuoting(std::string_view s);

// Decimal digits only (no sign, no blanks), within the type's range.
std::optional<std::uint64_t> ParseUint(std::string_view s, std::uint64_t max = UINT64_MAX);
// An optional leading "-", then digits.
std::optional<std::int64_t> ParseInt(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Fields(std::string_view s);  // split at runs of white space
std::vector<std::string_view> Split(std::string_view s, char sep);
bool IsSpace(char c);
std::string ToLower(std::string_view s);

}  // namespace velmo
