/*
 * Checks a tunnel's junk and header settings and writes them out as key=value lines. Validate goes
 * from plain numbers to packet sizes, then header ranges, then templates, and returns at the first
 * failure; later steps lean on bounds set by earlier ones. UAPI checks nothing itself and relies
 * on rules that Validate enforces, so Validate must come first. Both read the string fields
 * through headers() and signatures(), whose views hold only while the record stays unchanged.
 */
#include "awg/params.h"

#include "awg/obfuscation.h"
#include "base/strings.h"

namespace velmo::awg {

namespace {

std::unexpected<Error> Invalid(std::string msg) { return Fail(Errc::Invalid, std::move(msg)); }

// Bounds of the service's settings, in the type of its fields.
constexpr std::int64_t kMaxPacket = kMaxJunkSize;
constexpr std::int64_t kMaxS4 = kMaxTransportJunk;
constexpr std::int64_t kInitiation = kInitiationSize, kResponse = kResponseSize, kCookieReply = kCookieSize;

// A character that would break the line structure of the configuration text.
bool IsControl(char c) {
  // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare below 0x20
  // and be refused.
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

bool Params::Enabled() const { return *this != Params{}; }

Result<std::int64_t> signatureLen(std::string_view tmpl) {
  auto t = ParseJunkTemplate(tmpl);
  if (!t) return Fail(t.error());
  if (t->Empty()) return Invalid("no tags");
  return static_cast<std::int64_t>(t->Size());
}

Result<void> Params::Validate() const {
  const std::pair<const char*, std::int64_t> nums[] = {{"jc", Jc}, {"jmin", Jmin}, {"jmax", Jmax}, {"s1", S1},
                                                       {"s2", S2}, {"s3", S3},     {"s4", S4}};
  for (const auto& [name, v] : nums)
    if (v < 0) return Invalid(Cat("awg: ", name, " must not be negative"));
  if (Jc > 128) return Invalid("awg: jc must be at most 128");
  // UAPI writes jmin and jmax only when jc is above 0, so sizes without a count would be lost
  // silently.
  if (Jc == 0 && (Jmin != 0 || Jmax != 0)) return Invalid("awg: jmin and jmax need jc");
  if (Jc > 0 && !(1 <= Jmin && Jmin <= Jmax && Jmax <= kMaxPacket))
    return Invalid(Cat("awg: junk sizes need 1 <= jmin <= jmax <= ", kMaxPacket));
  // Compared without adding, so that huge values cannot overflow.
  if (S1 > kMaxPacket - kInitiation || S2 > kMaxPacket - kResponse || S3 > kMaxPacket - kCookieReply)
    return Invalid(Cat("awg: s1, s2 or s3 makes a handshake packet longer than ", kMaxPacket, " bytes"));
  if (S4 > kMaxS4) return Invalid(Cat("awg: s4 must be at most ", kMaxS4));

  // The bounds above keep these sums from overflowing. Equal totals are refused, not equal
  // prefixes: s1=0 with s2=56 fails, as both give 148 bytes.
  const std::pair<const char*, std::int64_t> sizes[] = {{"initiation (s1+148)", S1 + kInitiation},
                                                        {"response (s2+92)", S2 + kResponse},
                                                        {"cookie reply (s3+64)", S3 + kCookieReply}};
  for (int j = 1; j < 3; ++j)
    for (int i = 0; i < j; ++i)
      if (sizes[i].second == sizes[j].second)
        return Invalid(Cat("awg: ", sizes[i].first, " and ", sizes[j].first, " have the same size ", sizes[j].second));

  auto hs = headers();
  int set = 0;
  for (auto h : hs) set += h.empty() ? 0 : 1;
  if (set != 0 && set != 4) return Invalid("awg: set all of h1..h4 or none");
  if (set == 4) {
    TypeRange r[4];
    for (int i = 0; i < 4; ++i) {
      auto p = ParseHeader(hs[i]);
      if (!p) return Fail(Cat("awg: h", i + 1), p.error());
      // A range such as 4-10 is refused by its low end, since it would take in standard type 4.
      if (p->lo <= 4) return Invalid(Cat("awg: h", i + 1, " must be above 4"));
      r[i] = *p;
    }
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (r[i].Overlaps(r[j]))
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
  // H1 stands for all four: Validate passes only a full set or none, so an empty H1 means the
  // standard types. If H1 alone were missing, h2 to h4 would be replaced by 2, 3 and 4 as well.
  for (int i = 0; i < 4; ++i) out += Cat("h", i + 1, "=", H1.empty() ? kStandard[i] : hs[i], "\n");
  if (Jc > 0) out += Cat("jc=", Jc, "\njmin=", Jmin, "\njmax=", Jmax, "\n");
  auto is = signatures();
  // Empty slots are skipped without renumbering: I1 and I3 alone give i1 and i3.
  for (int i = 0; i < 5; ++i)
    if (!is[i].empty()) out += Cat("i", i + 1, "=", is[i], "\n");
  return out;
}

}  // namespace velmo::awg
