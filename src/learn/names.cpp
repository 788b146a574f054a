#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "learn/watch.h"

namespace velmo::learn {

namespace {

struct Fold {
  char32_t from, to;
};
// Unicode's simple case folding (scripts/casefold.py writes it).
constexpr Fold kFolds[] = {
#include "learn/casefold.inc"
};

char32_t Folded(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const Fold* end = std::end(kFolds);
  const Fold* f = std::lower_bound(std::begin(kFolds), end, c, [](const Fold& x, char32_t v) { return x.from < v; });
  return f != end && f->from == c ? f->to : c;
}

void Put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point of a well-formed UTF-8 sequence at the start of s, and its
// length; length 0 when the sequence is not one (overlong, a surrogate, cut
// short, beyond U+10FFFF).
std::pair<char32_t, std::size_t> Decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return {0, 0};
  char32_t v = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    v = v << 6 | (b(i) & 0x3F);
  }
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return {0, 0};
  return {v, n};
}

std::string_view Stem(std::string_view s) {
  if (s.size() >= 4 && s.substr(s.size() - 4) == ".exe") s.remove_suffix(4);
  return s;
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(Folded(b)));
      ++i;
      continue;
    }
    auto [c, n] = Decode(s.substr(i));
    if (n == 0) {  // not UTF-8: the byte as it is
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    Put(out, Folded(c));
    i += n;
  }
  return out;
}

bool sameName(std::string_view image, std::string_view wanted) {
  std::string a = foldCase(image), b = foldCase(wanted);
  std::string_view sa = Stem(a), sb = Stem(b);
  if (sa == sb) return true;
  // A name the kernel cut to 15 bytes, anywhere in the wanted one's file
  // name (inside ".exe" too).
  constexpr std::size_t kCut = 15;
  if (a.size() == kCut) {
    std::string whole = Cat(sb, ".exe");
    if ((b.size() > kCut && a == b.substr(0, kCut)) || a == std::string_view(whole).substr(0, kCut)) return true;
  }
  return sa.size() == kCut && sb.size() > kCut && sa == sb.substr(0, kCut);
}

}  // namespace velmo::learn
