#include <windows.h>

#include <string>

#include "base/environ.h"
#include "netcfg/record.h"

namespace velmo::netcfg {

std::string RouteRecordPath() {
  std::string data = EnvText("ProgramData");
  if (data.empty()) data = "C:\\ProgramData";
  return data + "\\Velmo\\routes.json";
}

// The wall-clock minute the system started: now less the time since then,
// rounded so that the two readings of one boot agree.
std::string BootStamp() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const std::uint64_t now = ((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;  // ms
  const std::uint64_t start = now - GetTickCount64();
  return std::to_string((start + 30000) / 60000);
}

}  // namespace velmo::netcfg
