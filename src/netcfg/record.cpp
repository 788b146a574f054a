/*
 * Turns the record of changed routes into JSON and back, reads its file, and undoes the recorded
 * changes. RestoreRecorded loads the text, decodes it, and touches the routing table only if
 * SameBoot accepts the stamp and bypassRecord accepts every route. The record is cleared after the
 * routes are handled, so a crash in between leaves it for the next start.
 */
#include "netcfg/record.h"

#include <algorithm>
#include <charconv>

#include "base/jsonx.h"
#include "base/readfile.h"

namespace velmo::netcfg {

// These keys are the stored form of a route; renaming one changes how records already saved are
// read.
template <class IO>
void Visit(IO& io, Route& r) {
  io("dst", r.dst);
  io("luid", r.luid);
  io("next_hop", r.next_hop);
  io("metric", r.metric);
  io("protocol", r.protocol);
  io("source", r.source, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, RecordedRoutes& r) {
  io("boot", r.boot);
  io("added", r.added, json::kArray);
  io("removed", r.removed, json::kArray);
}

}  // namespace velmo::netcfg

VELMO_JSON(velmo::netcfg::RecordedRoutes)

namespace velmo::netcfg {

std::string EncodeRecordedRoutes(const RecordedRoutes& r) { return ToJSON(r); }
Result<RecordedRoutes> DecodeRecordedRoutes(std::string_view text) { return FromJSON<RecordedRoutes>(text); }

Result<std::optional<std::string>> ReadRecordFile(const std::string& path) {
  if (auto c = CheckRecordPlace(path); !c) return Fail(c.error());
  ReadOptions opt;
  // 1 << 20 is 1 MiB, a bound on what is read into memory.
  opt.limit = 1 << 20;
  opt.noFollow = true;
  auto t = ReadRegularFile(path, opt);
  if (!t) {
    // No file is an ordinary state, so it gives an empty optional and not an error.
    if (t.error().Code() == Errc::NotFound) return std::optional<std::string>();
    return Fail(t.error());
  }
  return std::optional<std::string>(std::move(*t));
}

namespace {

// "ticks:<ms>:<minute>"
bool parseTicks(std::string_view s, std::uint64_t& ms, std::int64_t& minute) {
  constexpr std::string_view kPrefix = "ticks:";
  if (!s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view a = s.substr(0, colon), b = s.substr(colon + 1);
  // Each number must fill its whole part: "ticks:90000:500" gives 90000 and 500, while
  // "ticks:90000:5x" is refused. The outputs may have been written even when the result is false.
  auto ra = std::from_chars(a.data(), a.data() + a.size(), ms);
  auto rb = std::from_chars(b.data(), b.data() + b.size(), minute);
  return !a.empty() && !b.empty() && ra.ec == std::errc() && ra.ptr == a.data() + a.size() && rb.ec == std::errc() &&
         rb.ptr == b.data() + b.size();
}

// What the bypass writes: routes to single IPv4 hosts on interfaces of this
// system, its own made plainly (no metric, protocol or source of its own).
bool bypassRecord(System& sys, const RecordedRoutes& rec) {
  if (rec.added.size() + rec.removed.size() > kMaxRecordedRoutes) return false;
  auto links = sys.Links();
  if (!links) return false;
  auto fits = [&](const Route& r) {
    const IPAddr& a = r.dst.Addr();
    if (!a.Is4() || !r.dst.IsSingleIP() || a.IsUnspecified()) return false;
    return std::any_of(links->begin(), links->end(), [&](const Link& l) { return l.luid == r.luid; });
  };
  for (const Route& r : rec.added)
    if (!fits(r) || r.metric != 0 || r.protocol != 0 || r.source.IsValid()) return false;
  // Removed routes belonged to others, so their metric, protocol and source may be anything.
  return std::all_of(rec.removed.begin(), rec.removed.end(), fits);
}

}  // namespace

bool SameBoot(std::string_view recorded, std::string_view now) {
  std::uint64_t ms0 = 0, ms1 = 0;
  std::int64_t min0 = 0, min1 = 0;
  // One ticks stamp is enough to enter here; if the other has a different form, parsing fails and
  // the boots differ.
  if (recorded.starts_with("ticks:") || now.starts_with("ticks:")) {
    if (!parseTicks(recorded, ms0, min0) || !parseTicks(now, ms1, min1)) return false;
    constexpr std::int64_t kDay = 24 * 60;
    // "ticks:1000:100" and "ticks:5000:1000" match: the count grew and the starts are 900 minutes
    // apart, under 1440. A smaller count now means the system has restarted.
    return ms1 >= ms0 && min1 - min0 < kDay && min0 - min1 < kDay;
  }
  return !recorded.empty() && recorded == now;
}

Result<std::size_t> RestoreRecorded(System& sys, RouteRecord& record, const std::string& boot) {
  auto text = record.Load();
  if (!text && text.error().Is(Errc::Permission)) {
    // Left as it is, the place would refuse every later save too.
    if (auto c = record.Clear(); !c) return Fail(c.error());
    return std::size_t{0};
  }
  // Other load failures leave the record in place, so a later start can try again.
  if (!text) return Fail(text.error());
  if (!*text) return std::size_t{0};
  std::size_t put = 0;
  auto rec = DecodeRecordedRoutes(**text);
  if (rec && SameBoot(rec->boot, boot) && bypassRecord(sys, *rec)) {
    // Ours are deleted before the others' routes to the same hosts go back. Only calls that
    // succeed are counted: one of two deletions and one addition give 2.
    for (const Route& r : rec->added) put += sys.DeleteRoute(r).has_value();
    for (const Route& r : rec->removed) put += sys.AddRoute(r).has_value();
  }
  // Reached also by a record that was refused above, which is thereby dropped with nothing
  // changed.
  if (auto c = record.Clear(); !c) return Fail(c.error());
  return put;
}

}  // namespace velmo::netcfg
