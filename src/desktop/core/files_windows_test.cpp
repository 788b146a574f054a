// The desktop's file adapters on a Windows file system (wine's): the log's
// files and the crash record's.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/dll_windows.h"
#include "base/readfile.h"
#include "desktop/core/crash.h"
#include "desktop/core/files.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("velmo-files-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log and the crash record are appended to with administrator rights in
// a folder that is the user's: a second name or a link in a file's place is
// never written through.
TEST_F(WinFiles, ALinkInTheFilesPlaceIsNotFollowed) {
  ASSERT_TRUE(MakeDirs(dir_ + "/user"));
  ASSERT_TRUE(MakeDirs(dir_ + "/outside"));
  const std::string victim = dir_ + "/outside/system.ini";
  std::ofstream(victim, std::ios::binary) << "admin's";
  struct Opener {
    const char* name;
    bool (*open)(const std::string&);
  };
  const Opener openers[] = {
      {"log", [](const std::string& p) { return static_cast<bool>(AppendFile::Open(p)); }},
      {"crash record", [](const std::string& p) { return static_cast<bool>(CaptureCrashes(p)); }},
  };
  int made = 0;
  for (const auto& o : openers) {
    // Wine's symbolic links are the host's and show no reparse point, so
    // only the second name is played here.
    const std::string hard = dir_ + "/user/" + o.name + ".hard";
    ASSERT_TRUE(CreateHardLinkW(win::Wide(hard).c_str(), win::Wide(victim).c_str(), nullptr)) << GetLastError();
    EXPECT_FALSE(o.open(hard)) << o.name << " through a second name";
    ++made;
  }
  // (The crash record is not moved here: its file would stay open past the test.)
  EXPECT_TRUE(AppendFile::Open(dir_ + "/user/velmo.log"));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(Slurp(victim), "admin's");
}

TEST_F(WinFiles, TheLogIsWrittenWhileItIsRenamedAndRead) {
  ASSERT_TRUE(MakeDirs(dir_ + "/a/b"));
  ASSERT_TRUE(MakeDirs(dir_ + "/a/b"));  // there already
  const std::string log = dir_ + "/a/b/velmo.log";
  {
    auto f = AppendFile::Open(log);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ((*f)->InitialSize(), 0u);
    ASSERT_TRUE((*f)->Write("hello "));
    // The log is moved aside while open, and writing goes on in it.
    ASSERT_TRUE(RenameFile(log, log + ".1"));
    ASSERT_TRUE((*f)->Write("world"));
    EXPECT_EQ(*ReadRegularFile(log + ".1", {.limit = 100, .over = OverLimit::Head, .offset = 6}), "world");
  }
  EXPECT_EQ(*FileSize(log + ".1"), 11u);
  {
    auto again = AppendFile::Open(log + ".1");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->InitialSize(), 11u);
    ASSERT_TRUE((*again)->Write("!"));
  }
  EXPECT_EQ(Slurp(log + ".1"), "hello world!");
  EXPECT_EQ(*ReadRegularFile(log + ".1", {.limit = 10, .over = OverLimit::Head, .offset = 100}), "");
  auto missing = FileSize(log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), Errc::NotFound);
  EXPECT_FALSE(ReadRegularFile(log));
  ASSERT_TRUE(RemoveFile(log + ".1"));
  EXPECT_TRUE(RemoveFile(log + ".1"));  // a missing file is no error
  // A file where a folder should be.
  { std::ofstream(dir_ + "/plain") << "x"; }
  EXPECT_FALSE(MakeDirs(dir_ + "/plain/sub"));
  // A device in the log's place is not written to.
  auto dev = AppendFile::Open("NUL");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Code(), Errc::Invalid) << dev.error().Text();
}

}  // namespace
}  // namespace velmo::desktop
