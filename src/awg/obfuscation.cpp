#include "awg/obfuscation.h"

#include "base/strings.h"

namespace velmo::awg {
namespace {

std::optional<std::uint32_t> ParseU32(std::string_view s) {
  auto v = ParseUint(s, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Error messages rebuild a tag from its words, so runs of blanks inside it shrink to one space.
std::string JoinWords(const std::vector<std::string_view>& w) {
  std::string s;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i) s += ' ';
    s += w[i];
  }
  return s;
}

// Reads the type low byte first, so 01 00 00 00 is 1 on a host of either byte order. The caller
// must make sure four bytes are there.
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// IsKey looks here, but Set tests the names on its own; a new key has to be added to both.
constexpr std::string_view kKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
                                      "h2", "h3",   "h4",   "i1", "i2", "i3", "i4", "i5"};

}  // namespace

Result<TypeRange> ParseHeader(std::string_view text) {
  auto dash = text.find('-');
  // Without a dash the substring runs to the end, so the whole text is the number. Only the first
  // dash splits: "5-6-7" leaves "6-7" as the upper end, which does not parse.
  auto lo = ParseU32(text.substr(0, dash));
  if (!lo) return Fail(Errc::Invalid, Cat("bad header ", Quote(text)));
  if (dash == std::string_view::npos) return TypeRange{*lo, *lo};
  auto hi = ParseU32(text.substr(dash + 1));
  if (!hi || *hi < *lo) return Fail(Errc::Invalid, Cat("bad header range ", Quote(text)));
  return TypeRange{*lo, *hi};
}

std::string FormatTypeRange(const TypeRange& r) { return r.lo == r.hi ? Cat(r.lo) : Cat(r.lo, "-", r.hi); }

std::size_t JunkTemplate::Size() const {
  std::size_t n = 0;
  for (const auto& t : tags) n += t.size;
  return n;
}

Result<JunkTemplate> ParseJunkTemplate(std::string_view text) {
  JunkTemplate out;
  // The text is kept untrimmed for Lines, while emptiness goes by the tags, so a template of
  // blanks only is stored but not printed.
  out.text = std::string(text);
  std::string_view rest = TrimSpace(text);
  while (!rest.empty()) {
    if (rest.front() != '<') return Fail(Errc::Invalid, Cat("text outside a tag in ", Quote(text)));
    auto end = rest.find('>');
    if (end == std::string_view::npos) return Fail(Errc::Invalid, "missing >");
    auto words = Fields(rest.substr(1, end - 1));
    // The words are views into the caller's text, not into rest, so they stay usable after this
    // step. Each round consumes at least one tag, which ends the loop.
    rest = TrimSpace(rest.substr(end + 1));
    JunkTag tag;
    if (words.size() == 1 && words[0] == "t") {
      tag.kind = JunkTag::Kind::Timestamp;
      tag.size = 4;
    } else if (words.size() == 2 && words[0] == "b") {
      std::string_view hex = words[1];
      // Only a lower-case 0x is dropped; in "0Xab" the X then fails as a hex digit.
      if (hex.starts_with("0x")) hex.remove_prefix(2);
      // No cap here: a template longer than a packet is refused by its length
      // (Validate), with the length in the message.
      bool ok = !hex.empty() && hex.size() % 2 == 0;
      for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
        int h = HexDigit(hex[i]), l = HexDigit(hex[i + 1]);
        // Both digits are checked before they are combined, since HexDigit gives -1 for a bad one.
        // "c0" gives 12 and 0, hence the byte 192.
        ok = h >= 0 && l >= 0;
        if (ok) tag.bytes.push_back(static_cast<std::uint8_t>(h << 4 | l));
      }
      if (!ok) return Fail(Errc::Invalid, Cat("bad bytes in <", JoinWords(words), ">"));
      tag.kind = JunkTag::Kind::Bytes;
      tag.size = static_cast<std::uint32_t>(tag.bytes.size());
    } else if (words.size() == 2 && (words[0] == "r" || words[0] == "rc" || words[0] == "rd")) {
      // The bound holds for this tag alone; tags that are fine singly can still add up to more
      // than Validate allows.
      auto n = ParseUint(words[1], kMaxJunkSize);
      if (!n || *n < 1) return Fail(Errc::Invalid, Cat("bad size in <", JoinWords(words), ">"));
      tag.kind = words[0] == "r"    ? JunkTag::Kind::Random
                 : words[0] == "rc" ? JunkTag::Kind::Letters
                                    : JunkTag::Kind::Digits;
      tag.size = static_cast<std::uint32_t>(*n);
    } else {
      return Fail(Errc::Invalid, Cat("unsupported tag <", JoinWords(words), ">"));
    }
    out.tags.push_back(std::move(tag));
  }
  return out;
}

bool Obfuscation::IsKey(std::string_view key) {
  for (auto k : kKeys)
    if (k == key) return true;
  return false;
}

Result<void> Obfuscation::Set(std::string_view key, std::string_view value) {
  // The field is written only after the value has parsed, so a refused line leaves the old setting
  // in place. The header and template branches below keep to the same rule.
  auto number = [&](std::uint32_t& field) -> Result<void> {
    auto v = ParseU32(value);
    if (!v) return Fail(Errc::Invalid, Cat(key, ": bad number ", Quote(value)));
    field = *v;
    return Ok();
  };
  if (key == "jc") return number(jc);
  if (key == "jmin") return number(jmin);
  if (key == "jmax") return number(jmax);
  if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
    std::uint32_t* f[] = {&s1, &s2, &s3, &s4};
    // The digit picks the slot: for "s3", '3' - '1' is 2, the third pointer. The range test above
    // keeps "s0" and "s5" out of the array.
    return number(*f[key[1] - '1']);
  }
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    auto r = ParseHeader(value);
    if (!r) return Fail(std::string(key), r.error());
    TypeRange* f[] = {&h1, &h2, &h3, &h4};
    *f[key[1] - '1'] = *r;
    return Ok();
  }
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    // An empty value parses to an empty template, so such a line clears the slot.
    auto t = ParseJunkTemplate(value);
    if (!t) return Fail(std::string(key), t.error());
    i[key[1] - '1'] = std::move(*t);
    return Ok();
  }
  return Fail(Errc::NotFound, Cat("unknown key ", Quote(key)));
}

std::string Obfuscation::Lines() const {
  std::string s = Cat("jc=", jc, "\njmin=", jmin, "\njmax=", jmax, "\ns1=", s1, "\ns2=", s2, "\ns3=", s3, "\ns4=", s4,
                      "\nh1=", FormatTypeRange(h1), "\nh2=", FormatTypeRange(h2), "\nh3=", FormatTypeRange(h3),
                      "\nh4=", FormatTypeRange(h4), "\n");
  // Uses the text as configured and not the tags, so an accepted template prints exactly as it was
  // entered.
  for (std::size_t n = 0; n < i.size(); ++n)
    if (!i[n].Empty()) s += Cat("i", n + 1, "=", i[n].text, "\n");
  return s;
}

Result<void> Obfuscation::Validate() const {
  if (jc > kMaxJunkCount) return Fail(Errc::Invalid, Cat("jc must be at most ", kMaxJunkCount));
  // With jc 0 the junk sizes are not checked at all.
  if (jc > 0 && (jmin > jmax || jmax > kMaxJunkSize))
    return Fail(Errc::Invalid, Cat("junk sizes need jmin <= jmax <= ", kMaxJunkSize));
  if (s1 > kMaxHandshakeJunk || s2 > kMaxHandshakeJunk || s3 > kMaxHandshakeJunk)
    return Fail(Errc::Invalid, Cat("s1, s2 and s3 must be at most ", kMaxHandshakeJunk));
  if (s4 > kMaxTransportJunk) return Fail(Errc::Invalid, Cat("s4 must be at most ", kMaxTransportJunk));
  const TypeRange* h[] = {&h1, &h2, &h3, &h4};
  // Compares each pair once and stops at the first clash, so h1 with h2 is reported before h3 with
  // h4. Ends are inclusive: 5-10 and 10-20 overlap, 5-9 and 10-20 do not.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      if (h[a]->Overlaps(*h[b])) return Fail(Errc::Invalid, Cat("h", a + 1, " and h", b + 1, " overlap"));
  for (std::size_t n = 0; n < i.size(); ++n)
    if (i[n].Size() > kMaxJunkSize)
      return Fail(Errc::Invalid, Cat("i", n + 1, " is ", i[n].Size(), " bytes, more than ", kMaxJunkSize));
  return Ok();
}

bool Obfuscation::Plain() const {
  // jmin and jmax do not count here: a record with jc 0 and jmin 10 is still plain.
  if (jc || s1 || s2 || s3 || s4) return false;
  if (h1 != TypeRange{1, 1} || h2 != TypeRange{2, 2} || h3 != TypeRange{3, 3} || h4 != TypeRange{4, 4}) return false;
  for (const auto& t : i)
    if (!t.Empty()) return false;
  return true;
}

Result<Obfuscation> ObfuscationOf(const Params& p) {
  // This has to come before the casts: the settings are signed, and a negative one would turn into
  // a huge unsigned number.
  if (auto v = p.Validate(); !v) return Fail(v.error());
  // Validate has checked every field's range and text; what follows cannot fail.
  Obfuscation o;
  o.jc = static_cast<std::uint32_t>(p.Jc);
  o.jmin = static_cast<std::uint32_t>(p.Jmin);
  o.jmax = static_cast<std::uint32_t>(p.Jmax);
  o.s1 = static_cast<std::uint32_t>(p.S1);
  o.s2 = static_cast<std::uint32_t>(p.S2);
  o.s3 = static_cast<std::uint32_t>(p.S3);
  o.s4 = static_cast<std::uint32_t>(p.S4);
  TypeRange* h[] = {&o.h1, &o.h2, &o.h3, &o.h4};
  auto hs = p.headers();
  for (int n = 0; n < 4; ++n) {
    // An empty header keeps the default the record was created with, such as 3 to 3 for h3.
    if (hs[n].empty()) continue;
    auto r = ParseHeader(hs[n]);
    if (!r) return Fail(Cat("h", n + 1), r.error());
    *h[n] = *r;
  }
  auto is = p.signatures();
  for (std::size_t n = 0; n < is.size(); ++n) {
    if (is[n].empty()) continue;
    auto t = ParseJunkTemplate(is[n]);
    if (!t) return Fail(Cat("i", n + 1), t.error());
    o.i[n] = std::move(*t);
  }
  // Checks the result against this record's own bounds as well, so both ways of filling it end
  // under the same rules.
  if (auto v = o.Validate(); !v) return Fail(v.error());
  return o;
}

std::size_t PrefixOf(const Obfuscation& o, MsgKind k) {
  switch (k) {
    case MsgKind::Initiation: return o.s1;
    case MsgKind::Response: return o.s2;
    case MsgKind::Cookie: return o.s3;
    case MsgKind::Transport: return o.s4;
  }
  // Reached only when the value is none of the four enumerators.
  return 0;
}

// Returns a reference into the record, so the record must outlive its use. Transport shares the
// final return with values outside the enumeration.
const TypeRange& RangeOf(const Obfuscation& o, MsgKind k) {
  switch (k) {
    case MsgKind::Initiation: return o.h1;
    case MsgKind::Response: return o.h2;
    case MsgKind::Cookie: return o.h3;
    case MsgKind::Transport: break;
  }
  return o.h4;
}

Candidates Classify(const Obfuscation& o, std::span<const std::uint8_t> d) {
  Candidates c;
  struct Shape {
    MsgKind kind;
    std::size_t prefix, size;
    const TypeRange* range;
  };
  const Shape shapes[] = {{MsgKind::Initiation, o.s1, kInitiationSize, &o.h1},
                          {MsgKind::Response, o.s2, kResponseSize, &o.h2},
                          {MsgKind::Cookie, o.s3, kCookieSize, &o.h3}};
  for (const auto& s : shapes) {
    // The length test comes first and keeps the four-byte read inside the datagram. With s1 15 an
    // initiation is exactly 15 + 148 = 163 bytes, and its type is read at offset 15.
    if (d.size() == s.prefix + s.size && s.range->Contains(Load32(d.data() + s.prefix))) {
      c.handshake = s.kind;
      // The first match wins; the table order is therefore the order of preference.
      break;
    }
  }
  // Tested whether or not a handshake matched. Transport has a minimum length, not a fixed one:
  // with s4 8 it takes 8 + 32 = 40 bytes or more, which also covers the read at offset 8.
  c.transport = d.size() >= o.s4 + kMinTransport && o.h4.Contains(Load32(d.data() + o.s4));
  return c;
}

}  // namespace velmo::awg
