// The record of the routes an adapter's configuration changed outside its
// adapter: the bypass host routes it added on the physical adapter and the
// other adapters' routes to those hosts that it took away. An Interface
// given a RouteRecord writes it before each such change and clears it once
// Close has put everything back; a start after a crash calls
// RestoreRecorded first, which puts back what the record lists when it was
// made since this boot (routes do not outlive a reboot) in this network
// namespace.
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

// The elevated program acts on what the record lists, so a record others
// than the administrators (root, SYSTEM) could have written is not read:
// Errc::Permission when the folder of path or the file there is owned by
// someone else, or writable by group or others (Linux), or when (Windows)
// either is a link or junction or its access list lets anyone but the
// administrators write it (a standard user may make folders under
// ProgramData, and so may this program's own user unelevated). Nothing
// there passes.
Result<void> CheckRecordPlace(const std::string& path);

// Before a save: Windows makes the record's folder, or takes over one that
// fails the check, as a folder only the administrators write
// (win::MakeAdminsFolder), and removes a record file there that fails it;
// the file is then to be written for the administrators
// (device::FileAccess::Administrators). Linux: the check alone.
Result<void> MakeRecordPlace(const std::string& path);

// Removes the record file at path. When its place fails CheckRecordPlace
// (Linux: the folder or the file owned by another, open to a group or
// others, a link, a FIFO, a folder in the file's place), what lies there is
// removed by handle, never through a link, and the folder is made anew,
// root's and 0700, with one warning in the default log: so a save works
// again. Windows: removes the file.
Result<void> ClearRecordFile(const std::string& path);

// The record file at path after CheckRecordPlace, never through a link;
// none when there is none.
Result<std::optional<std::string>> ReadRecordFile(const std::string& path);

// An id of this boot of the system (Linux: the kernel's boot id with the
// network namespace's cookie; Windows: "ticks:<ms since start>:<minute the
// system started>").
std::string BootStamp();

// Whether a record stamped recorded is of the boot stamped now. Ids are
// equal or not; for ticks the count since start may only have grown and the
// start reckoned from the wall clock, which the clock's corrections move,
// may differ by less than a day.
bool SameBoot(std::string_view recorded, std::string_view now);

// More routes than any bypass makes: a record with more is not acted on.
inline constexpr std::size_t kMaxRecordedRoutes = 4096;

// Deletes the added routes and adds the removed ones back (errors ignored:
// a route gone already or there already is what is wanted), then clears the
// record. A record of an earlier boot or another namespace, one that cannot
// be read, and one that is not what a bypass writes (a route that is not to
// one IPv4 host, an added route not made as the bypass makes them, an
// interface that is not on this system, more than kMaxRecordedRoutes) is
// only cleared; so is one in a place that is not trusted (Errc::Permission
// from Load), whose Clear makes the place trusted again. How many routes
// were put right.
Result<std::size_t> RestoreRecorded(System& sys, RouteRecord& record, const std::string& boot = BootStamp());

}  // namespace velmo::netcfg
