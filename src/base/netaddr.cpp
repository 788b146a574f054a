#include "base/netaddr.h"

#include "base/strings.h"

namespace velmo {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Result<std::array<std::uint8_t, 4>> Parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  auto parts = Split(s, '.');
  if (parts.size() != 4) return Fail(Errc::Invalid, "bad IPv4 address");
  for (size_t i = 0; i < 4; ++i) {
    auto p = parts[i];
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return Fail(Errc::Invalid, "bad IPv4 address");
    auto v = ParseUint(p, 255);
    if (!v) return Fail(Errc::Invalid, "bad IPv4 address");
    out[i] = static_cast<std::uint8_t>(*v);
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::array<std::uint8_t, 16>> Parse6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  auto bad = [] { return Fail(Errc::Invalid, "bad IPv6 address"); };
  int ellipsis = -1;  // position in out (bytes) where "::" stood
  size_t i = 0;
  int n = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (i < s.size()) {
    // one group of up to four hex digits, or a trailing IPv4 address
    size_t j = i;
    unsigned v = 0;
    while (j < s.size() && j - i < 5 && HexVal(s[j]) >= 0) v = v * 16 + static_cast<unsigned>(HexVal(s[j++]));
    if (j == i || j - i > 4) {
      return bad();
    }
    if (j < s.size() && s[j] == '.') {
      if (n > 12) return bad();
      auto v4 = Parse4(s.substr(i));
      if (!v4) return bad();
      for (int k = 0; k < 4; ++k) out[static_cast<size_t>(n++)] = (*v4)[static_cast<size_t>(k)];
      i = s.size();
      break;
    }
    if (n >= 16) return bad();
    out[static_cast<size_t>(n++)] = static_cast<std::uint8_t>(v >> 8);
    out[static_cast<size_t>(n++)] = static_cast<std::uint8_t>(v);
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return bad();
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return bad();
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return bad();  // trailing single colon
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return bad();
    int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[static_cast<size_t>(k + shift)] = out[static_cast<size_t>(k)];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[static_cast<size_t>(k)] = 0;
  } else if (ellipsis >= 0) {
    return bad();  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr ip;
  ip.kind_ = 4;
  for (size_t i = 0; i < 12; ++i) ip.b_[i] = kMappedPrefix[i];
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

IPAddr IPAddr::V4(std::uint32_t h) {
  return V4(static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 8),
            static_cast<std::uint8_t>(h));
}

IPAddr IPAddr::V4Bytes(const std::uint8_t* b) { return V4(b[0], b[1], b[2], b[3]); }

IPAddr IPAddr::V6(const std::array<std::uint8_t, 16>& b) {
  IPAddr ip;
  ip.kind_ = 6;
  ip.b_ = b;
  return ip;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (text.find('%') != std::string_view::npos)
      return Fail(Errc::Invalid, Cat("ParseAddr(", Quote(text), "): IPv6 zones are not supported"));
    auto b = Parse6(text);
    if (!b) return Fail(Errc::Invalid, Cat("ParseAddr(", Quote(text), "): ", b.error().Message()));
    return V6(*b);
  }
  auto b = Parse4(text);
  if (!b) {
    if (text.empty()) return Fail(Errc::Invalid, "ParseAddr(\"\"): unable to parse IP");
    return Fail(Errc::Invalid, Cat("ParseAddr(", Quote(text), "): ", b.error().Message()));
  }
  return V4Bytes(b->data());
}

bool IPAddr::Is4In6() const {
  if (kind_ != 6) return false;
  for (size_t i = 0; i < 12; ++i)
    if (b_[i] != kMappedPrefix[i]) return false;
  return true;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr ip = *this;
  ip.kind_ = 4;
  return ip;
}

IPAddr IPAddr::Map() const {
  if (kind_ != 4) return *this;
  IPAddr ip = *this;
  ip.kind_ = 6;
  return ip;
}

std::uint32_t IPAddr::As4() const {
  return (std::uint32_t{b_[12]} << 24) | (std::uint32_t{b_[13]} << 16) | (std::uint32_t{b_[14]} << 8) | b_[15];
}

bool IPAddr::IsUnspecified() const {
  if (kind_ == 4) return As4() == 0;
  if (kind_ == 6) {
    for (auto x : b_)
      if (x) return false;
    return true;
  }
  return false;
}

bool IPAddr::IsLoopback() const {
  if (kind_ == 4) return b_[12] == 127;
  if (kind_ == 6) {
    for (size_t i = 0; i < 15; ++i)
      if (b_[i]) return false;
    return b_[15] == 1;
  }
  return false;
}

bool IPAddr::IsMulticast() const {
  if (kind_ == 4) return (b_[12] & 0xF0) == 0xE0;
  if (kind_ == 6) return b_[0] == 0xFF;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (kind_ == 4) return b_[12] == 169 && b_[13] == 254;
  if (kind_ == 6) return b_[0] == 0xFE && (b_[1] & 0xC0) == 0x80;
  return false;
}

bool IPAddr::IsPrivate() const {
  if (kind_ == 4)
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xF0) == 16) || (b_[12] == 192 && b_[13] == 168);
  if (kind_ == 6) return (b_[0] & 0xFE) == 0xFC;
  return false;
}

IPAddr IPAddr::Next() const {
  if (!IsValid()) return {};
  IPAddr ip = *this;
  size_t low = kind_ == 4 ? 12 : 0;
  for (size_t i = 16; i-- > low;) {
    if (++ip.b_[i] != 0) return ip;
  }
  return {};
}

IPAddr IPAddr::Prev() const {
  if (!IsValid()) return {};
  IPAddr ip = *this;
  size_t low = kind_ == 4 ? 12 : 0;
  for (size_t i = 16; i-- > low;) {
    if (ip.b_[i]-- != 0) return ip;
  }
  return {};
}

std::string IPAddr::ToString() const {
  if (kind_ == 0) return {};
  if (kind_ == 4) return Cat(b_[12], '.', b_[13], '.', b_[14], '.', b_[15]);
  if (Is4In6()) return Cat("::ffff:", b_[12], '.', b_[13], '.', b_[14], '.', b_[15]);
  // RFC 5952: the longest run of two or more zero groups becomes "::".
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b_[static_cast<size_t>(2 * i)] << 8) | b_[static_cast<size_t>(2 * i + 1)]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) { best = i; bestLen = j - i; }
    i = j;
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 15;
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  return out;
}

std::size_t IPAddr::Hash() const {
  std::uint64_t h = 1469598103934665603ull ^ kind_;
  for (auto x : b_) h = (h ^ x) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errc::Invalid, Cat("invalid address ", Quote(text), ": ", why)); };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad("bad brackets");
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return bad("IPv4 in brackets");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("IPv6 without brackets");
  }
  auto p = ParseUint(port, 65535);
  if (!p) return bad("bad port");
  auto a = IPAddr::Parse(host);
  if (!a) return bad(a.error().Message());
  return AddrPort(*a, static_cast<std::uint16_t>(*p));
}

std::string AddrPort::ToString() const {
  if (!addr_.IsValid()) return {};
  if (addr_.Is6()) return Cat('[', addr_.ToString(), "]:", port_);
  return Cat(addr_.ToString(), ':', port_);
}

Prefix::Prefix(IPAddr addr, int bits) {
  if (addr.IsValid() && bits >= 0 && bits <= addr.BitLen()) {
    addr_ = addr;
    bits_ = bits;
  }
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return Fail(Errc::Invalid, Cat("netip.ParsePrefix(", Quote(text), "): no '/'"));
  auto a = IPAddr::Parse(text.substr(0, slash));
  if (!a) return Fail(Errc::Invalid, Cat("netip.ParsePrefix(", Quote(text), "): ", a.error().Message()));
  std::string_view len = text.substr(slash + 1);
  auto n = ParseUint(len, 128);
  if (!n || (len.size() > 1 && len[0] == '0') || static_cast<int>(*n) > a->BitLen())
    return Fail(Errc::Invalid, Cat("netip.ParsePrefix(", Quote(text), "): bad bits after slash: ", Quote(len)));
  return Prefix(*a, static_cast<int>(*n));
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  int keep = offset + bits_;
  for (int i = 0; i < 128; ++i) {
    if (i >= keep) b[static_cast<size_t>(i / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  }
  IPAddr a = addr_.Is4() ? IPAddr::V4Bytes(b.data() + 12) : IPAddr::V6(b);
  return Prefix(a, bits_);
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4()) return false;
  const auto& x = ip.As16();
  const auto& y = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  int full = (offset + bits_) / 8, rest = (offset + bits_) % 8;
  for (int i = offset / 8; i < full; ++i)
    if (x[static_cast<size_t>(i)] != y[static_cast<size_t>(i)]) return false;
  if (rest) {
    std::uint8_t m = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((x[static_cast<size_t>(full)] & m) != (y[static_cast<size_t>(full)] & m)) return false;
  }
  return true;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.Is4() != o.addr_.Is4()) return false;
  int bits = bits_ < o.bits_ ? bits_ : o.bits_;
  return Prefix(addr_, bits).Contains(o.addr_);
}

std::string Prefix::ToString() const {
  if (!IsValid()) return {};
  return Cat(addr_.ToString(), '/', bits_);
}

}  // namespace velmo
