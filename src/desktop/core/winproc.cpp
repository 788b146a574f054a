/*
 * Builds command lines for started Windows programs and tests bytes for well-formed UTF-8. The
 * functions share no state; RunHidden passes PowerShellArgs' list through JoinArgs, and DecodeOEM
 * asks ValidUTF8 whether to convert.
 */
#include "desktop/core/winproc.h"

#include <cstdint>

namespace velmo::desktop {

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t n = 0; n < args.size(); ++n) {
    const std::string& a = args[n];
    if (n) out += ' ';
    if (a.empty()) {
      out += "\"\"";
      continue;
    }
    bool quote = a.find_first_of(" \t") != std::string::npos;
    std::string esc;
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
      } else if (c == '"') {
        esc.append(slashes, '\\');  // double the backslashes before the quote
        esc += '\\';
        slashes = 0;
      } else {
        slashes = 0;
      }
      esc += c;
    }
    if (quote) {
      esc.append(slashes, '\\');  // and those before the closing quote
      out += '"';
      out += esc;
      out += '"';
    } else {
      out += esc;
    }
  }
  return out;
}

std::vector<std::string> PowerShellArgs(std::string_view command) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          std::string(command)};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) return false;
    std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      auto n = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((n >> 6) != 2) return false;
      c = (c << 6) | (n & 0x3F);
    }
    // Smallest code point for each length, indexed by len. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

}  // namespace velmo::desktop
