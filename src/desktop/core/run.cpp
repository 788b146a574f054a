/*
 * Tells at start how the previous run ended, from a mark file that a run writes when it starts,
 * refreshes while it lives and removes when it ends normally. RunWatch::Start reads the mark left
 * behind, has EndOf judge it by the crash file and the boot time, logs the verdict and then writes
 * its own mark in its place. Alive and EndedWithSession change that mark under the mutex and save
 * it, while End deletes it. The two time functions carry its times to and from text.
 */
#include "desktop/core/run.h"

#include <ctime>

#include "base/jsonx.h"
#include "base/localtime.h"
#include "base/readfile.h"
#include "desktop/core/files.h"
#include "desktop/core/paths.h"
#include "device/fs.h"

namespace velmo::desktop {

// The file form of the mark: the times as text.
struct MarkFile {
  std::int64_t PID = 0;
  std::string Version;
  std::string Started;
  std::string Alive;
  std::string Game;
  std::int64_t CrashSize = 0;
  std::string Ended;
};

namespace {

// Days since 1970-01-01 of a civil date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before a month: April is 1,
  // and 155 / 5 is 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01, era 4 and day 135080 make 719468, so the
  // result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string Pad(std::int64_t v, int width) {
  std::string s = FormatInt(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

// Local time in RFC 3339 form, whole seconds.
std::string LocalSeconds(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  LocalTime local = ToLocalTime(secs);
  const std::tm& tm = local.Fields;
  long off = local.OffsetSeconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so that the divisions see a positive number: -12600 prints as -03:30.
  if (off < 0) off = -off;
  return Cat(Pad(tm.tm_year + 1900, 4), "-", Pad(tm.tm_mon + 1, 2), "-", Pad(tm.tm_mday, 2), "T", Pad(tm.tm_hour, 2), ":",
             Pad(tm.tm_min, 2), ":", Pad(tm.tm_sec, 2), std::string(1, sign), Pad(off / 3600, 2), ":",
             Pad(off % 3600 / 60, 2));
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

template <class IO>
void Visit(IO& io, MarkFile& r) {
  constexpr int O = json::kOmitEmpty;
  io("pid", r.PID);
  io("version", r.Version);
  io("started", r.Started);
  io("alive", r.Alive);
  io("game", r.Game, O);
  io("crash_size", r.CrashSize);
  io("ended", r.Ended, O);
}

template <class IO>
void Visit(IO& io, LastExitView& r) {
  constexpr int O = json::kOmitEmpty;
  io("kind", r.Kind);
  io("at", r.At);
  io("started", r.Started);
  io("version", r.Version);
  io("game", r.Game, O);
  io("how", r.How, O);
  io("crash", r.Crash, O);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::MarkFile)
VELMO_JSON(velmo::desktop::LastExitView)

namespace velmo::desktop {

std::string EncodeLastExit(const LastExitView& v) { return ToJSON(v); }

// Writes UTC, with a fraction only when there is one; ParseMarkTime reads this form back.
std::string FormatMarkTime(WallTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 has to borrow a second: -0.25 s comes as 0
  // and -250000000, and leaves as -1 and 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // Rounds down as well: second -1 is day -1 with 86399 seconds left, not day 0.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  // Civil date from days.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The reverse of DaysFromCivil: the leap days are taken out before the division by 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Back from the March year to the calendar year.
  if (m <= 2) ++y;
  std::string out = Cat(Pad(y, 4), "-", Pad(m, 2), "-", Pad(d, 2), "T", Pad(rem / 3600, 2), ":", Pad(rem % 3600 / 60, 2),
                        ":", Pad(rem % 60, 2));
  if (frac != 0) {
    // Padded to nine digits before the zeros at the end go: 50000000 becomes "050000000" and
    // prints as .05.
    std::string f = Pad(frac, 9);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::optional<WallTime> ParseMarkTime(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+hh:mm|-hh:mm)
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<std::int64_t> {
    if (at + n > s.size()) return std::nullopt;
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The size test stands first because the indexes after it reach up to 16; 20 is the shortest
  // form, whole seconds and a Z.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // A second of 60, a leap second, passes and comes out as the first second of the next minute.
  if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read and dropped. Fewer are scaled up below: .05 gives 5, and
      // seven more tens make 50000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+03:00 is 09:00:00.
  std::int64_t secs = DaysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
                      *mi * 60 + *se - offset;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string EncodeMark(const RunMark& m) {
  MarkFile f{m.PID, m.Version, FormatMarkTime(m.Started), FormatMarkTime(m.Alive), m.Game, m.CrashSize, m.Ended};
  return ToJSON(f);
}

std::optional<RunMark> ReadMark(const std::string& path) {
  auto text = device::ReadFile(path);
  if (!text) return std::nullopt;
  auto f = FromJSON<MarkFile>(*text);
  if (!f || f->PID == 0) return std::nullopt;
  RunMark m{.PID = f->PID, .Version = f->Version, .Game = f->Game, .CrashSize = f->CrashSize, .Ended = f->Ended};
  // A time that does not parse leaves its field as RunMark starts it; the rest of the mark still
  // counts.
  if (auto t = ParseMarkTime(f->Started)) m.Started = *t;
  if (auto t = ParseMarkTime(f->Alive)) m.Alive = *t;
  return m;
}

namespace {

// What the crash file holds past offset: at most the limit, trimmed.
std::string CrashSince(const std::string& path, std::int64_t offset) {
  auto size = FileSize(path);
  // A file no longer than the offset holds nothing new. The negative test must come before the
  // cast, which would make a huge number of it.
  if (!size || offset < 0 || *size <= static_cast<std::uint64_t>(offset)) return "";
  auto text = ReadRegularFile(path, {.limit = kCrashTextLimit, .over = OverLimit::Head, .offset = static_cast<std::uint64_t>(offset)});
  if (!text) return "";
  return Trim(*text);
}

}  // namespace

// The order decides: new crash text wins over a noted session end, and that over a boot later than
// the last sign of life. "killed" remains when none of them holds. A restart known only from the
// boot time has no How.
LastExitView EndOf(const std::string& crash_path, WallTime booted, const RunMark& m) {
  LastExitView v{.Kind = "killed",
                 .At = UnixMillis(m.Alive),
                 .Started = UnixMillis(m.Started),
                 .Version = m.Version,
                 .Game = m.Game};
  if (std::string crash = CrashSince(crash_path, m.CrashSize); !crash.empty()) {
    v.Kind = "crash";
    v.Crash = std::move(crash);
  } else if (!m.Ended.empty()) {
    v.Kind = "restart";
    v.How = m.Ended;
  } else if (booted > m.Alive) {
    v.Kind = "restart";
  }
  return v;
}

// Gives the first line, joined by " at " with the first later line that starts with "velmo::" once
// trimmed. Each call of line() cuts one line off rest, which ends the loop.
std::string CrashReason(const std::string& text) {
  std::string_view rest = text;
  auto line = [&]() {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return TrimSpace(l);
  };
  std::string first(line());
  while (!rest.empty()) {
    std::string_view l = line();
    if (l.starts_with("velmo::")) return Cat(first, " at ", l);
  }
  return first;
}

namespace {

// The verdicts name the system that ended or did not end the run.
#ifdef _WIN32
constexpr std::string_view kKilled =
    "the previous run was ended from outside: not by closing, no crash, Windows did not restart";
constexpr std::string_view kWithSystem = "the previous run ended with Windows (shutdown, restart or sign-out)";
#else
constexpr std::string_view kKilled =
    "the previous run was ended from outside: not by closing, no crash, the system did not restart";
constexpr std::string_view kWithSystem = "the previous run ended with the system (shutdown, restart or logout)";
#endif

void LogVerdict(const Logger& log, const LastExitView& v, const RunMark& m) {
  std::vector<Attr> attrs{{"version", v.Version}, {"started", LocalSeconds(m.Started)},
                          {"last_seen_alive", LocalSeconds(m.Alive)}};
  if (!v.Game.empty()) attrs.emplace_back("accelerating", v.Game);
  if (v.Kind == "killed") {
    log.Log(Level::Warn, kKilled, attrs);
  } else if (v.Kind == "restart") {
    if (!v.How.empty()) attrs.emplace_back("how", v.How);
    log.Log(Level::Info, kWithSystem, attrs);
  } else {
    // The log gets this short reason, not the whole crash text.
    attrs.emplace_back("reason", CrashReason(v.Crash));
    log.Log(Level::Error, "the previous run crashed", attrs);
  }
}

}  // namespace

std::unique_ptr<RunWatch> RunWatch::Start(const std::string& folder, const std::string& version, const Logger& log,
                                          System& sys, Clock& clock, const CrashHandOver& capture) {
  std::unique_ptr<RunWatch> w(new RunWatch(Join(folder, "running.json"), clock));
  const std::string crash = Join(folder, "crash.log");
  if (!MakeDirs(folder)) return w;
  if (auto prev = ReadMark(w->path_)) {
    // The own id is let through: the system may have given this process the number the previous
    // run had, and that is no second copy.
    if (prev->PID != sys.Pid() && sys.Running(prev->PID)) return w;  // another copy runs: its mark stays
    w->prev_ = EndOf(crash, sys.BootedAt(), *prev);
    LogVerdict(log, *w->prev_, *prev);
  }
  // Comes after EndOf, whose offset counts in the old file, and before capture is given the path.
  if (auto size = FileSize(crash); size && *size > kCrashRotateAt) (void)RenameFile(crash, crash + ".1");
  if (capture)
    if (auto r = capture(crash); !r) log.Warn("crash output", {{"error", r.error()}});
  // Measured after the rotation and capture, so text already there is not taken for this run's
  // crash at the next start.
  auto size = FileSize(crash);
  WallTime now = clock.Wall();
  w->mark_ = RunMark{.PID = sys.Pid(),
                     .Version = version,
                     .Started = now,
                     .Alive = now,
                     .CrashSize = size ? static_cast<std::int64_t>(*size) : 0};
  // Must come before save, which writes nothing while off_ is set.
  w->off_ = false;
  w->save();
  return w;
}

bool RunWatch::Off() const {
  std::lock_guard lk(mu_);
  return off_;
}

void RunWatch::save() {
  // Takes the lock itself, so callers let go of theirs first. End may run in between; the second
  // look at off_ keeps its removed mark from being written again.
  std::lock_guard lk(mu_);
  if (off_) return;
  (void)device::WriteFileDurably(path_, EncodeMark(mark_));
}

void RunWatch::Alive(const std::string& game) {
  {
    std::lock_guard lk(mu_);
    if (off_) return;
    // EndOf reports this time as the end of the run and compares it with the boot time, so it is
    // only as exact as the calls are frequent.
    mark_.Alive = clock_.Wall();
    mark_.Game = game;
  }
  save();
}

void RunWatch::EndedWithSession(const std::string& how) {
  {
    std::lock_guard lk(mu_);
    if (off_) return;
    mark_.Alive = clock_.Wall();
    // The mark stays on disk, unlike after End, so that the next start can read how from it.
    mark_.Ended = how;
  }
  save();
}

// Removes the file under the lock that save writes under, then sets off_, so later calls change
// nothing.
void RunWatch::End() {
  std::lock_guard lk(mu_);
  if (off_) return;
  (void)RemoveFile(path_);
  off_ = true;
}

}  // namespace velmo::desktop
