/*
 * Escapes text byte by byte for a URL, with one loop behind both public functions, which differ
 * only in what a space becomes.
 */
#include "apiclient/escape.h"

namespace velmo::apiclient {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7f: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string EscapeSegment(std::string_view s) { return Escape(s, false); }
std::string EscapeQuery(std::string_view s) { return Escape(s, true); }

}  // namespace velmo::apiclient
