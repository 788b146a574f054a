#include <windows.h>

#include <filesystem>
#include <string>

#include "base/access_windows.h"
#include "base/dll_windows.h"
#include "base/environ.h"
#include "base/strings.h"
#include "netcfg/record.h"

namespace velmo::netcfg {

std::string RouteRecordPath() {
  return win::MachineFolder() + "\\routes.json";
}

namespace {

std::string FolderOf(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string(".") : path.substr(0, sep);
}

Result<void> CheckOrAbsent(const std::string& path, bool folder) {
  auto r = win::CheckAdminsOnly(path, folder);
  if (!r && r.error().Code() == Errc::NotFound) return Ok();
  return r;
}

}  // namespace

Result<void> CheckRecordPlace(const std::string& path) {
  if (auto d = CheckOrAbsent(FolderOf(path), true); !d) return Fail(d.error());
  return CheckOrAbsent(path, false);
}

Result<void> MakeRecordPlace(const std::string& path) {
  if (auto d = win::MakeAdminsFolder(FolderOf(path)); !d) return Fail(d.error());
  if (CheckOrAbsent(path, false)) return Ok();
  // Left by someone else: it goes, whatever it is (a link itself, not its
  // target; a read-only file; a folder with what it holds).
  if (auto r = win::RemoveForeign(path); !r) return r;
  return CheckOrAbsent(path, false);
}

Result<void> ClearRecordFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return Fail(Errc::IO, Cat("remove ", path, ": ", ec.message()));
  return Ok();
}

// The time since the system started, which no clock correction moves, with
// the wall-clock minute it started, which tells a later boot that has run
// longer apart when the two are far.
std::string BootStamp() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const std::uint64_t now = ((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;  // ms
  const std::uint64_t ticks = GetTickCount64();
  return Cat("ticks:", ticks, ":", (now - ticks) / 60000);
}

}  // namespace velmo::netcfg
