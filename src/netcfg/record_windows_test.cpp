// The record's folder and file count only when the administrators or SYSTEM
// own them; the boot's stamp holds across readings.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/dll_windows.h"
#include "netcfg/record.h"

namespace velmo::netcfg {
namespace {

namespace fs = std::filesystem;

bool SetOwner(const fs::path& p, WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(type, nullptr, sid, &size)) return false;
  std::wstring w = p.wstring();
  if (SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // Read back: a file system that keeps no owners (wine's, for folders)
  // takes the change without keeping it.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  const bool kept = owner && EqualSid(owner, sid);
  LocalFree(sd);
  return kept;
}

TEST(RecordFile, OnlyWhereTheAdministratorsOwn) {
  const fs::path dir = fs::temp_directory_path() / ("velmo-record-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  ASSERT_TRUE(fs::create_directory(dir));
  std::ofstream(dir / "routes.json") << "{}";
  const std::string file = (dir / "routes.json").string();
  if (!SetOwner(dir, WinBuiltinAdministratorsSid) || !SetOwner(dir / "routes.json", WinBuiltinUsersSid)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "owners cannot be set here";
  }
  EXPECT_EQ(CheckRecordPlace(file).error().Code(), Errc::Permission);  // a user's file
  ASSERT_TRUE(SetOwner(dir / "routes.json", WinLocalSystemSid));
  auto ok = ReadRecordFile(file);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->value_or(""), "{}");
  ASSERT_TRUE(SetOwner(dir, WinBuiltinUsersSid));
  EXPECT_EQ(ReadRecordFile(file).error().Code(), Errc::Permission);  // a user's folder
  fs::remove_all(dir);
}

TEST(RecordFile, TheStampIsOfOneBoot) { EXPECT_TRUE(SameBoot(BootStamp(), BootStamp())) << BootStamp(); }

}  // namespace
}  // namespace velmo::netcfg
