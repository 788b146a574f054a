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

// A record's folder another user made first, holding a planted record open
// without delete sharing (which no privilege overrides): the folder is
// replaced, so the record's name is free for the next save.
TEST(RecordFile, APlantedRecordHeldOpenDoesNotKeepItsName) {
  const fs::path root = fs::temp_directory_path() / ("velmo-record-held-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(root);
  const fs::path dir = root / "Velmo";
  fs::create_directories(dir);
  const fs::path file = dir / "routes.json";
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto r = MakeRecordPlace(file.string());
  // Whether the new folder's rights held is wine's (it keeps none).
  if (!r) {
    EXPECT_EQ(r.error().Code(), Errc::Unsupported) << r.error().Text();
  }
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(file)) << "the planted record still holds the name";
  CloseHandle(held);
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(RecordFile, TheStampIsOfOneBoot) { EXPECT_TRUE(SameBoot(BootStamp(), BootStamp())) << BootStamp(); }

}  // namespace
}  // namespace velmo::netcfg
