/*
 * Reduces a game log to the servers of its last line with two or more pings, sorted by ping, and
 * the last travel address. ValorantAt opens the log, passes the stream to ParseValorant and starts
 * over if the file was replaced meanwhile. A missing file and a log without such a line both end
 * as the NoLog error.
 */
#include "gamelog/valorant.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/environ.h"
#include "base/strings.h"
#include "gamelog/lines.h"
#include "gamelog/open.h"
#include "gamelog/patterns.h"

namespace velmo::gamelog {

namespace {

struct NoLogTag {};

constexpr std::pair<std::string_view, std::string_view> kCityNames[] = {
    {"frankfurt", "Франкфурт"}, {"stockholm", "Стокгольм"}, {"warsaw", "Варшава"},
    {"paris", "Париж"},         {"london", "Лондон"},       {"madrid", "Мадрид"},
    {"istanbul", "Стамбул"},    {"riyadh", "Эр-Рияд"},      {"bahrain", "Бахрейн"},
    {"dubai", "Дубай"},         {"telaviv", "Тель-Авив"},   {"mumbai", "Мумбаи"},
    {"tokyo", "Токио"},         {"capetown", "Кейптаун"},   {"moscow", "Москва"},
    {"singapore", "Сингапур"},  {"hongkong", "Гонконг"},    {"sydney", "Сидней"},
    {"seoul", "Сеул"},          {"virginia", "Вирджиния"},  {"oregon", "Орегон"},
    {"ohio", "Огайо"},          {"texas", "Техас"},         {"chicago", "Чикаго"},
    {"atlanta", "Атланта"},     {"california", "Калифорния"}, {"saopaulo", "Сан-Паулу"},
    {"santiago", "Сантьяго"},   {"mexicocity", "Мехико"},   {"miami", "Майами"},
};

// A logged ping; digits beyond the range of the type saturate.
std::int64_t PingOf(std::string_view digits) {
  std::int64_t v = 0;
  for (char c : digits) {
    // Tested before multiplying: at the limit, v * 10 + 9 still fits, so the next step can't
    // overflow.
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::filesystem::path PathOf(const std::string& utf8) {
  // Going through u8string makes the path take the bytes as UTF-8 instead of the platform's narrow
  // encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

Error NoLog() { return Error::WithPayload(Errc::NotFound, "the game has no log here", NoLogTag{}); }

// Goes by the payload, so another error with the NotFound code doesn't count.
bool IsNoLog(const Error& e) { return e.Find<NoLogTag>() != nullptr; }

std::string CityName(std::string_view code) {
  for (const auto& [c, name] : kCityNames)
    if (c == code) return std::string(name);
  // A code outside the table is shown with a capital first letter: "lisbon" gives "Lisbon".
  std::string out(code);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Servers ParseValorant(std::istream& in) {
  Servers out;
  LineReader lines(in, kMaxLine);
  std::string_view line;
  while (lines.Next(line)) {
    if (auto travel = FindTravel(line)) {
      out.Entry = std::string(*travel);
      continue;
    }
    std::vector<PingPair> pairs = FindPingPairs(line);
    if (pairs.size() < 2) continue;
    // The keys are views into line, so the map must not outlive this pass of the loop.
    std::map<std::string_view, int> seen;
    for (const PingPair& p : pairs) ++seen[p.city];
    out.List.clear();
    for (const PingPair& p : pairs) {
      Server s{std::string(p.id), CityName(p.city), PingOf(p.ping)};
      // Number only cities that occur more than once: two "paris" entries numbered 1 and 2 become
      // "Париж 1" and "Париж 2", a single one stays "Париж".
      if (seen[p.city] > 1) s.City = Cat(s.City, " ", p.num);
      out.List.push_back(std::move(s));
    }
    if (auto at = LineStamp(line)) out.At = *at;
  }
  // Stable, so servers with equal pings keep their order in the log.
  std::stable_sort(out.List.begin(), out.List.end(), [](const Server& a, const Server& b) { return a.Ping < b.Ping; });
  return out;
}

std::string ValorantLog() {
  std::filesystem::path p = PathOf(EnvText("LOCALAPPDATA"));
  p /= "VALORANT";
  p /= "Saved";
  p /= "Logs";
  p /= "ShooterGame.log";
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

Result<Servers> ValorantAt(const std::string& path, std::uint64_t bound) {
  constexpr int kReads = 3;
  for (int read = 1;; ++read) {
    auto f = OpenLog(path, bound);
    if (!f) {
      if (f.error().Code() == Errc::NotFound) return Fail(NoLog());
      return Fail(f.error());
    }
    Servers s = ParseValorant(**f);
    // Drops what was parsed from the replaced file; on the third read the result is kept even if
    // replaced again.
    if ((*f)->replaced() && read < kReads) continue;  // the newer log, from its start
    if (s.List.empty()) return Fail(NoLog());
    return s;
  }
}

Result<Servers> Valorant() { return ValorantAt(ValorantLog()); }

}  // namespace velmo::gamelog
