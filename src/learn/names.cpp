#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "learn/watch.h"

namespace velmo::learn {

namespace {

char32_t Lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return c % 2 == 0 ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return c % 2 == 0 ? c + 1 : c;
  return c;
}

void Put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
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
    // Two-byte sequences hold every letter folded here; anything else is
    // copied byte for byte.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t c = (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      Put(out, Lower(c));
      i += 2;
    } else {
      out.push_back(static_cast<char>(b < 0x80 ? Lower(b) : b));
      ++i;
    }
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
