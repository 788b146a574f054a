#include "netcfg/record.h"

#include "base/jsonx.h"

namespace velmo::netcfg {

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

Result<std::size_t> RestoreRecorded(System& sys, RouteRecord& record, const std::string& boot) {
  auto text = record.Load();
  if (!text) return Fail(text.error());
  if (!*text) return std::size_t{0};
  std::size_t put = 0;
  auto rec = DecodeRecordedRoutes(**text);
  if (rec && rec->boot == boot) {
    for (const Route& r : rec->added) put += sys.DeleteRoute(r).has_value();
    for (const Route& r : rec->removed) put += sys.AddRoute(r).has_value();
  }
  if (auto c = record.Clear(); !c) return Fail(c.error());
  return put;
}

}  // namespace velmo::netcfg
