#include "gamelog/patterns.h"

#include <chrono>

namespace velmo::gamelog {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Alnum(char c) { return Lower(c) || Digit(c); }

// End of the run of characters passing pred from i.
template <class Pred>
std::size_t Run(std::string_view s, std::size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

bool At(std::string_view s, std::size_t i, std::string_view lit) { return s.substr(i, lit.size()) == lit; }

// None of the character classes of a pattern holds the character that ends
// it, so every "run, then literal" step has one way to match only: the
// longest run, followed by the literal. The scanners below take that way and
// never go back.

// The ping pair that starts at i (where "aresriot." stands), or none.
std::optional<std::pair<PingPair, std::size_t>> PingPairAt(std::string_view s, std::size_t i) {
  constexpr std::string_view kHead = "aresriot.";
  std::size_t p = i + kHead.size();
  std::size_t e = Run(s, p, [](char c) { return Alnum(c) || c == '-'; });
  if (e == p || !At(s, e, ".")) return std::nullopt;
  p = e + 1;
  e = Run(s, p, Alnum);
  if (e == p || !At(s, e, "-gp-")) return std::nullopt;
  std::size_t city = e + 4;
  e = Run(s, city, Lower);
  if (e == city || !At(s, e, "-")) return std::nullopt;
  std::size_t num = e + 1;
  std::size_t id_end = Run(s, num, Digit);
  if (id_end == num || !At(s, id_end, "=")) return std::nullopt;
  std::size_t ping = id_end + 1;
  std::size_t end = Run(s, ping, Digit);
  if (end == ping) return std::nullopt;
  PingPair m{s.substr(i, id_end - i), s.substr(city, num - 1 - city), s.substr(num, id_end - num),
             s.substr(ping, end - ping)};
  return std::make_pair(m, end);
}

// Digits [i, i+n) as a number; the caller checked they are digits.
int Num(std::string_view s, std::size_t i, std::size_t n) {
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) v = v * 10 + (s[k] - '0');
  return v;
}

bool DigitsAt(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return false;
  for (std::size_t k = i; k < i + n; ++k)
    if (!Digit(s[k])) return false;
  return true;
}

}  // namespace

std::vector<PingPair> FindPingPairs(std::string_view line) {
  std::vector<PingPair> out;
  std::size_t from = 0;
  while (true) {
    std::size_t i = line.find("aresriot.", from);
    if (i == std::string_view::npos) break;
    if (auto m = PingPairAt(line, i)) {
      out.push_back(m->first);
      from = m->second;
    } else {
      from = i + 1;
    }
  }
  return out;
}

std::optional<WallTime> LineStamp(std::string_view s) {
  // [YYYY.MM.DD-hh.mm.ss:n...]
  if (!At(s, 0, "[") || !DigitsAt(s, 1, 4) || !At(s, 5, ".") || !DigitsAt(s, 6, 2) || !At(s, 8, ".") ||
      !DigitsAt(s, 9, 2) || !At(s, 11, "-") || !DigitsAt(s, 12, 2) || !At(s, 14, ".") || !DigitsAt(s, 15, 2) ||
      !At(s, 17, ".") || !DigitsAt(s, 18, 2) || !At(s, 20, ":"))
    return std::nullopt;
  std::size_t e = Run(s, 21, Digit);
  if (e == 21 || !At(s, e, "]")) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(Num(s, 1, 4)), month(static_cast<unsigned>(Num(s, 6, 2))),
                     day(static_cast<unsigned>(Num(s, 9, 2)))};
  int h = Num(s, 12, 2), m = Num(s, 15, 2), sec = Num(s, 18, 2);
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  auto since = sys_days(ymd).time_since_epoch() + hours(h) + minutes(m) + seconds(sec);
  return WallTime(duration_cast<WallTime::duration>(since));
}

std::optional<std::string_view> FindTravel(std::string_view line) {
  constexpr std::string_view kPhrase = "Beginning travel to ";
  std::size_t from = 0;
  while (true) {
    std::size_t i = line.find(kPhrase, from);
    if (i == std::string_view::npos) return std::nullopt;
    std::size_t start = i + kPhrase.size(), p = start;
    bool ok = true;
    for (int part = 0; part < 4 && ok; ++part) {
      std::size_t e = Run(line, p, Digit);
      // \d{1,3} followed by "." (the first three parts) or ":" (the last).
      ok = e > p && e - p <= 3 && At(line, e, part < 3 ? "." : ":");
      p = e + 1;
    }
    if (ok) {
      std::size_t e = Run(line, p, Digit);
      if (e > p) return line.substr(start, e - start);
    }
    from = i + 1;
  }
}

}  // namespace velmo::gamelog
