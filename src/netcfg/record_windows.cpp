#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <string>

#include "base/dll_windows.h"
#include "base/environ.h"
#include "base/strings.h"
#include "netcfg/record.h"

namespace velmo::netcfg {

std::string RouteRecordPath() {
  std::string data = EnvText("ProgramData");
  if (data.empty()) data = "C:\\ProgramData";
  return data + "\\Velmo\\routes.json";
}

namespace {

// Whether sid is the user this program runs as (who could write the record
// anyway; an elevated program's files are his where the policy says so).
bool ourUser(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) &&
                  EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid);
  CloseHandle(token);
  return ok;
}

// Owned by the administrators, SYSTEM or this program's user: a standard
// user may make folders and files under ProgramData, and owns what he makes
// there. What is not there passes.
Result<void> adminOwned(const std::string& path) {
  const std::wstring w = win::Wide(path);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return Ok();
  if (rc != ERROR_SUCCESS) return Fail(win::SystemError(Cat("owner of ", path), rc));
  const bool ok = owner && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid) ||
                                ourUser(owner));
  LocalFree(sd);
  if (!ok) return Fail(Errc::Permission, Cat(path, ": not owned by the administrators"));
  return Ok();
}

}  // namespace

Result<void> CheckRecordPlace(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  if (sep != std::string::npos)
    if (auto d = adminOwned(path.substr(0, sep)); !d) return Fail(d.error());
  return adminOwned(path);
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
