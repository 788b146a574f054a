// The record's file is read only from a folder and file that no one but
// root could have written, never through a link; its stamp tells network
// namespaces apart.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "netcfg/record.h"

namespace velmo::netcfg {
namespace {

namespace fs = std::filesystem;

TEST(RecordFile, OnlyFromAPlaceOthersCannotChange) {
  const fs::path dir = fs::temp_directory_path() / ("velmo-record-" + std::to_string(::getpid()));
  const std::string file = (dir / "routes.json").string();
  fs::remove_all(dir);
  ASSERT_TRUE(fs::create_directory(dir));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  {
    std::ofstream(dir / "routes.json") << "{}";
    std::ofstream(dir / "elsewhere.json") << "{\"boot\":\"x\"}";
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto ok = ReadRecordFile(file);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->value_or(""), "{}");
  auto none = ReadRecordFile((dir / "none.json").string());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  // The file writable by others, the folder writable by others, a link.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_EQ(ReadRecordFile(file).error().Code(), Errc::Permission);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(ReadRecordFile(file).error().Code(), Errc::Permission);
  EXPECT_EQ(CheckRecordPlace(file).error().Code(), Errc::Permission);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  fs::remove(file);
  fs::create_symlink(dir / "elsewhere.json", file);
  EXPECT_FALSE(ReadRecordFile(file));
  ASSERT_EQ(::lchown(file.c_str(), 0, 0), 0);
  EXPECT_FALSE(CheckRecordPlace(file));
  fs::remove_all(dir);
}

TEST(RecordFile, TheStampTellsNamespacesApart) {
  const std::string here = BootStamp();
  std::string there;
  bool entered = false;
  std::thread([&] {
    entered = ::unshare(CLONE_NEWNET) == 0;
    there = BootStamp();
  }).join();
  if (!entered) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_FALSE(here.empty());
  EXPECT_TRUE(SameBoot(here, BootStamp()));
  EXPECT_FALSE(SameBoot(here, there)) << here << " " << there;
}

}  // namespace
}  // namespace velmo::netcfg
