#include "awg/params.h"

#include <optional>
#include <vector>

#include "base/strings.h"

namespace velmo::awg {

namespace {

std::unexpected<Error> Invalid(std::string msg) { return Fail(Errc::Invalid, std::move(msg)); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Number of bytes a hexadecimal text decodes to, or nullopt when it is not
// well-formed (odd length or a non-hex character).
std::optional<std::int64_t> HexLen(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  for (char c : s)
    if (HexDigit(c) < 0) return std::nullopt;
  return static_cast<std::int64_t>(s.size() / 2);
}

std::string JoinWords(const std::vector<std::string_view>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// Length of one tag from its words.
Result<std::int64_t> TagLen(const std::vector<std::string_view>& w) {
  if (w.size() == 1 && w[0] == "t") return 4;
  if (w.size() == 2 && w[0] == "b") {
    std::string_view hex = w[1];
    if (hex.starts_with("0x")) hex.remove_prefix(2);
    auto n = HexLen(hex);
    if (!n || *n == 0) return Invalid(Cat("bad bytes in <", JoinWords(w), ">"));
    return *n;
  }
  if (w.size() == 2 && (w[0] == "r" || w[0] == "rc" || w[0] == "rd")) {
    auto n = ParseInt(w[1]);
    if (!n || *n < 1 || *n > kMaxPacket) return Invalid(Cat("bad size in <", JoinWords(w), ">"));
    return *n;
  }
  return Invalid(Cat("unsupported tag <", JoinWords(w), ">"));
}

// A character that would break the line structure of the configuration text.
bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

bool Params::Enabled() const { return *this != Params{}; }

Result<HeaderRange> ParseHeader(std::string_view value) {
  auto dash = value.find('-');
  auto start = ParseUint(value.substr(0, dash), UINT32_MAX);
  if (!start) return Invalid(Cat("bad header ", Quote(value)));
  HeaderRange r{static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*start)};
  if (dash == std::string_view::npos) return r;
  auto end = ParseUint(value.substr(dash + 1), UINT32_MAX);
  if (!end || *end < *start) return Invalid(Cat("bad header range ", Quote(value)));
  r.end = static_cast<std::uint32_t>(*end);
  return r;
}

Result<std::int64_t> signatureLen(std::string_view tmpl) {
  std::string_view rest = TrimSpace(tmpl);
  std::int64_t total = 0;
  int tags = 0;
  while (!rest.empty()) {
    if (rest.front() != '<') return Invalid(Cat("text outside a tag in ", Quote(tmpl)));
    auto close = rest.find('>');
    if (close == std::string_view::npos) return Invalid("missing >");
    auto n = TagLen(Fields(rest.substr(1, close - 1)));
    if (!n) return std::unexpected(n.error());
    total += *n;
    ++tags;
    rest = TrimSpace(rest.substr(close + 1));
  }
  if (tags == 0) return Invalid("no tags");
  return total;
}

Result<void> Params::Validate() const {
  const std::pair<const char*, std::int64_t> nums[] = {{"jc", Jc}, {"jmin", Jmin}, {"jmax", Jmax}, {"s1", S1},
                                                       {"s2", S2}, {"s3", S3},     {"s4", S4}};
  for (const auto& [name, v] : nums)
    if (v < 0) return Invalid(Cat("awg: ", name, " must not be negative"));
  if (Jc > 128) return Invalid("awg: jc must be at most 128");
  if (Jc == 0 && (Jmin != 0 || Jmax != 0)) return Invalid("awg: jmin and jmax need jc");
  if (Jc > 0 && !(1 <= Jmin && Jmin <= Jmax && Jmax <= kMaxPacket))
    return Invalid(Cat("awg: junk sizes need 1 <= jmin <= jmax <= ", kMaxPacket));
  // Compared without adding, so that huge values cannot overflow.
  if (S1 > kMaxPacket - kInitiationSize || S2 > kMaxPacket - kResponseSize || S3 > kMaxPacket - kCookieReplySize)
    return Invalid(Cat("awg: s1, s2 or s3 makes a handshake packet longer than ", kMaxPacket, " bytes"));
  if (S4 > kMaxS4) return Invalid(Cat("awg: s4 must be at most ", kMaxS4));

  const std::pair<const char*, std::int64_t> sizes[] = {{"initiation (s1+148)", S1 + kInitiationSize},
                                                        {"response (s2+92)", S2 + kResponseSize},
                                                        {"cookie reply (s3+64)", S3 + kCookieReplySize}};
  for (int j = 1; j < 3; ++j)
    for (int i = 0; i < j; ++i)
      if (sizes[i].second == sizes[j].second)
        return Invalid(Cat("awg: ", sizes[i].first, " and ", sizes[j].first, " have the same size ", sizes[j].second));

  auto hs = headers();
  int set = 0;
  for (auto h : hs) set += h.empty() ? 0 : 1;
  if (set != 0 && set != 4) return Invalid("awg: set all of h1..h4 or none");
  if (set == 4) {
    HeaderRange r[4];
    for (int i = 0; i < 4; ++i) {
      auto p = ParseHeader(hs[i]);
      if (!p) return Fail(Cat("awg: h", i + 1), p.error());
      if (p->start <= 4) return Invalid(Cat("awg: h", i + 1, " must be above 4"));
      r[i] = *p;
    }
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (r[j].end >= r[i].start && r[i].end >= r[j].start)
          return Invalid(Cat("awg: h", i + 1, " and h", j + 1, " overlap"));
  }

  auto is = signatures();
  for (int i = 0; i < 5; ++i) {
    if (is[i].empty()) continue;
    auto n = signatureLen(is[i]);
    if (!n) return Fail(Cat("awg: i", i + 1), n.error());
    if (*n > kMaxPacket) return Invalid(Cat("awg: i", i + 1, " is ", *n, " bytes, more than ", kMaxPacket));
  }
  // A line feed or another control character inside a template would end or
  // corrupt its configuration line. Checked after the length rules so that
  // every template that fails them keeps that error.
  for (int i = 0; i < 5; ++i)
    for (char c : is[i])
      if (IsControl(c)) return Invalid(Cat("awg: i", i + 1, " has a control character"));
  return Ok();
}

std::string Params::UAPI() const {
  std::string out = Cat("s1=", S1, "\ns2=", S2, "\ns3=", S3, "\ns4=", S4, "\n");
  auto hs = headers();
  static constexpr std::string_view kStandard[4] = {"1", "2", "3", "4"};
  for (int i = 0; i < 4; ++i) out += Cat("h", i + 1, "=", H1.empty() ? kStandard[i] : hs[i], "\n");
  if (Jc > 0) out += Cat("jc=", Jc, "\njmin=", Jmin, "\njmax=", Jmax, "\n");
  auto is = signatures();
  for (int i = 0; i < 5; ++i)
    if (!is[i].empty()) out += Cat("i", i + 1, "=", is[i], "\n");
  return out;
}

}  // namespace velmo::awg
