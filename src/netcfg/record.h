// The record of the routes an adapter's configuration changed outside its
// adapter: the bypass host routes it added on the physical adapter and the
// other adapters' routes to those hosts that it took away. An Interface
// given a RouteRecord writes it before each such change and clears it once
// Close has put everything back; a start after a crash calls
// RestoreRecorded first, which puts back what the record lists when it was
// made since this boot (routes do not outlive a reboot).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netcfg/system.h"

namespace velmo::netcfg {

// Where the record's text is kept (a file, in the program).
class RouteRecord {
 public:
  virtual ~RouteRecord() = default;
  // The text saved last; none when there is no record.
  virtual Result<std::optional<std::string>> Load() = 0;
  virtual Result<void> Save(std::string_view text) = 0;
  virtual Result<void> Clear() = 0;
};

struct RecordedRoutes {
  std::string boot;            // BootStamp() when it was written
  std::vector<Route> added;    // ours, to be deleted
  std::vector<Route> removed;  // others', to be added back
};
std::string EncodeRecordedRoutes(const RecordedRoutes& r);
Result<RecordedRoutes> DecodeRecordedRoutes(std::string_view text);

// The machine's place for the record (Linux: under /run, which a reboot
// empties, one for each network namespace; Windows: the program's folder
// under ProgramData).
std::string RouteRecordPath();

// An id of this boot of the system (Linux: the kernel's boot id; Windows:
// the minute the system started).
std::string BootStamp();

// Deletes the added routes and adds the removed ones back (errors ignored:
// a route gone already or there already is what is wanted), then clears the
// record. A record of an earlier boot, or one that cannot be read, is only
// cleared. How many routes were put right.
Result<std::size_t> RestoreRecorded(System& sys, RouteRecord& record, const std::string& boot = BootStamp());

}  // namespace velmo::netcfg
