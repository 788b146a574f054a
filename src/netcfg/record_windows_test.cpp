// The record is read and written only where the administrators alone may
// write (base/access_windows.h has the rules); a folder made as any user
// makes one under ProgramData is refused. The boot's stamp holds across
// readings.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "netcfg/record.h"

namespace velmo::netcfg {
namespace {

namespace fs = std::filesystem;

TEST(RecordFile, AFolderAUserMadeIsNotReadFrom) {
  const fs::path dir = fs::temp_directory_path() / ("velmo-record-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  const std::string file = (dir / "routes.json").string();
  EXPECT_TRUE(CheckRecordPlace(file)) << "nothing there passes";
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  std::ofstream(dir / "routes.json") << "{}";
  auto read = ReadRecordFile(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Code(), Errc::Permission) << read.error().Text();
  fs::remove_all(dir);
}

TEST(RecordFile, TheStampIsOfOneBoot) { EXPECT_TRUE(SameBoot(BootStamp(), BootStamp())) << BootStamp(); }

}  // namespace
}  // namespace velmo::netcfg
