/*
 * Turns log calls into single records of key=value text and hands them to a sink. Logger::Log
 * drops what Enabled refuses, joins the attributes bound by With to those of the call, stamps the
 * time from the logger's clock or the system's, and writes the result of FormatRecord. The
 * process-wide default logger is kept behind a mutex and handed out as a copy, so code that took
 * one earlier is not affected when SetDefaultLogger puts another in its place.
 */
#include "base/log.h"

#include "base/localtime.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace velmo {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace {

void Pad(std::string& out, long v, int width) {
  std::string s = FormatInt(v);
  for (int i = static_cast<int>(s.size()); i < width; ++i) out.push_back('0');
  out += s;
}

// RFC 3339 local time with milliseconds and the zone offset ("Z" for UTC).
std::string FormatTime(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division rounds toward zero, so times before 1970 leave a negative rest: -1 ms gives 0 and -1,
  // corrected to second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  LocalTime local = ToLocalTime(secs);
  const std::tm& tm = local.Fields;
  long off = local.OffsetSeconds;
  std::string out;
  Pad(out, tm.tm_year + 1900, 4);
  out.push_back('-');
  Pad(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  Pad(out, tm.tm_mday, 2);
  out.push_back('T');
  Pad(out, tm.tm_hour, 2);
  out.push_back(':');
  Pad(out, tm.tm_min, 2);
  out.push_back(':');
  Pad(out, tm.tm_sec, 2);
  out.push_back('.');
  Pad(out, frac, 3);
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, so the parts come from the absolute value: -12600 gives 3 and
    // 30, printed as -03:30.
    long a = off < 0 ? -off : off;
    Pad(out, a / 3600, 2);
    out.push_back(':');
    Pad(out, (a % 3600) / 60, 2);
  }
  return out;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) out += Quote(v);
  else out += v;
}

}  // namespace

std::string FormatRecord(WallTime t, Level l, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string out = "time=";
  out += FormatTime(t);
  out += " level=";
  out += LevelName(l);
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& a : attrs) {
    out.push_back(' ');
    AppendValue(out, a.key);
    out.push_back('=');
    AppendValue(out, a.value);
  }
  out.push_back('\n');
  return out;
}

std::string FormatDuration(Duration d) {
  using namespace std::chrono;
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding one before negating keeps the smallest 64-bit value from overflowing; -5 becomes 4,
  // then 5.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // Prints v in units with the fraction's trailing zeros cut: 1500 with unit 1000 has the rest
  // 500, whose digits 500 shorten to 5, giving 1.5.
  auto frac = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = FormatUint(v / unit);
    std::uint64_t r = v % unit;
    if (r) {
      std::string f;
      for (std::uint64_t m = unit / 10; m > 0; m /= 10) f.push_back(static_cast<char>('0' + (r / m) % 10));
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + FormatUint(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::uint64_t secs = u / 1000000000, rest = u % 1000000000;
  std::string out = sign;
  // Once hours are written the minutes follow even when zero, so 3600 seconds print as 1h0m0s and
  // 90.5 seconds as 1m30.5s.
  if (secs >= 3600) {
    out += FormatUint(secs / 3600) + "h";
    secs %= 3600;
    out += FormatUint(secs / 60) + "m";
    secs %= 60;
  } else if (secs >= 60) {
    out += FormatUint(secs / 60) + "m";
    secs %= 60;
  }
  out += frac(secs * 1000000000 + rest, 1000000000) + "s";
  return out;
}

Attr::Attr(std::string k, Duration d) : key(std::move(k)), value(FormatDuration(d)) {}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<Sink> sink, Level min, Clock* clock)
    : sink_(std::move(sink)), min_(min), clock_(clock) {}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  // Bound attributes come first, then the call's own; a key present in both is written twice.
  std::vector<Attr> all(with_);
  all.insert(all.end(), attrs.begin(), attrs.end());
  WallTime now = clock_ ? clock_->Wall() : SystemClock().Wall();
  sink_->Write(FormatRecord(now, l, msg, all));
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(l)) return;
  std::vector<Attr> all(with_);
  all.insert(all.end(), attrs.begin(), attrs.end());
  WallTime now = clock_ ? clock_->Wall() : SystemClock().Wall();
  sink_->Write(FormatRecord(now, l, msg, all));
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The copy gets the extra attributes; the logger it was called on stays unchanged.
  Logger l = *this;
  l.with_.insert(l.with_.end(), attrs.begin(), attrs.end());
  return l;
}

void StderrSink::Write(std::string_view record) {
  // Held over write and flush, so records from several threads do not mix.
  std::lock_guard lk(mu_);
  std::fwrite(record.data(), 1, record.size(), stderr);
  std::fflush(stderr);
}

namespace {
std::mutex defaultMu;
// Built on first use, so it is ready even for code that runs before main. Callers hold defaultMu,
// since the reference returned is to the shared object.
Logger& defaultLogger() {
  static Logger l(std::make_shared<StderrSink>(), Level::Info);
  return l;
}
}  // namespace

Logger DefaultLogger() {
  std::lock_guard lk(defaultMu);
  return defaultLogger();
}

void SetDefaultLogger(Logger l) {
  std::lock_guard lk(defaultMu);
  defaultLogger() = std::move(l);
}

void MemorySink::Write(std::string_view record) {
  std::lock_guard lk(mu_);
  lines_.emplace_back(record);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

}  // namespace velmo
