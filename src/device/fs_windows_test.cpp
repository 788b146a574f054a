// The identity's file operations on a real Windows file system (wine's).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "device/fs.h"
#include "device/identity.h"

namespace velmo::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own path under the temporary folder, named by process id and test name so
// that runs side by side do not meet. The folder itself is not made here: a test makes it, or
// leaves that to the save it checks.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmo-fs-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run that was cut short may have left a folder of this
    // name.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  fs::path dir_;
};

// Reads without the module's ReadFile, so that checks of a save do not rest on it. A file that
// cannot be opened reads as empty.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The DACL of path in SDDL.
std::string DACL(const std::string& path) {
  // A failure gives "?", which lacks the SYSTEM entry the caller looks for, so it fails the test
  // instead of passing the checks for absent entries.
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = fs::path(path).wstring();
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return "?";
  wchar_t* text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out.clear();
    for (const wchar_t* p = text; *p; ++p) out += static_cast<char>(*p);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

TEST_F(FsTest, SavesReplaceWholeCreatesKeepTheFirst) {
  // Neither "a" nor "a/b" exists yet, so the first save has to make both.
  const std::string path = Path("a/b/device.json");
  ASSERT_TRUE(WriteFileDurably(path, "one"));
  EXPECT_EQ(Slurp(path), "one");
  ASSERT_TRUE(WriteFileDurably(path, std::string(100000, 'x')));
  EXPECT_EQ(Slurp(path), std::string(100000, 'x'));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto again = CreateFileDurably(path, "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), Errc::Exists);
  EXPECT_EQ(Slurp(path), std::string(100000, 'x'));
  // The refused create had already written its own ".tmp" in full; it is deleted through its
  // handle when the rename fails.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  ASSERT_TRUE(CreateFileDurably(Path("a/new.json"), "fresh"));
  EXPECT_EQ(*ReadFile(Path("a/new.json")), "fresh");

  // The folders made and the file are the user's and the system's alone,
  // nothing inherited from the parent.
  for (const std::string& p : {Path("a"), Path("a/b"), path}) {
    std::string dacl = DACL(p);
    SCOPED_TRACE(p + " " + dacl);
    // (wine keeps no "protected" mark, so only the entries are checked)
    EXPECT_NE(dacl.find(";FA;;;SY)"), std::string::npos);
    // WD is Everyone, BU the built-in users and AU the authenticated users.
    EXPECT_EQ(dacl.find(";WD)"), std::string::npos);
    EXPECT_EQ(dacl.find(";BU)"), std::string::npos);
    EXPECT_EQ(dacl.find(";AU)"), std::string::npos);
  }
}

TEST_F(FsTest, ReadErrors) {
  auto missing = ReadFile(Path("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), Errc::NotFound);
  // ReadFile sees the folder from its attributes before opening it, which is why the answer is
  // Invalid and not an open error.
  fs::create_directories(Path("folder.json"));
  auto folder = ReadFile(Path("folder.json"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Code(), Errc::Invalid);
  // A save cannot go where a folder stands.
  EXPECT_FALSE(WriteFileDurably(Path("folder.json"), "x"));
  EXPECT_TRUE(fs::is_directory(Path("folder.json")));
}

TEST_F(FsTest, WritersTakeTurnsOnTheTmpFile) {
  const std::string path = Path("device.json");
  fs::create_directories(dir_);
  // Left over by an interrupted save: replaced.
  { std::ofstream(path + ".tmp") << "half"; }
  ASSERT_TRUE(WriteFileDurably(path, "first"));
  EXPECT_EQ(Slurp(path), "first");

  // Held by another writer: the save waits for it.
  std::wstring tmp = fs::path(path + ".tmp").wstring();
  // Share mode 0 is the hold a real writer takes, so the saver can neither delete nor recreate the
  // file. The DELETE right is needed for the disposition set below.
  HANDLE other = CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  std::thread saver([&] { EXPECT_TRUE(WriteFileDurably(path, "second")); });
  // Time for the saver to reach its wait, far below the 30 seconds after which it would give up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Slurp(path), "first");
  FILE_DISPOSITION_INFO del{};
  del.DeleteFile = TRUE;
  // Marked for deletion first, then closed: the name goes with the last handle, and the saver's
  // next CREATE_NEW can succeed.
  SetFileInformationByHandle(other, FileDispositionInfo, &del, sizeof del);
  CloseHandle(other);
  saver.join();
  EXPECT_EQ(Slurp(path), "second");

  // Many writers at once: the file is always one of theirs, whole.
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i)
    writers.emplace_back([&, i] {
      // Six threads with five saves each contend for one ".tmp", and each thread writes its own
      // letter.
      for (int k = 0; k < 5; ++k) {
        auto r = WriteFileDurably(path, std::string(5000, static_cast<char>('a' + i)));
        EXPECT_TRUE(r) << r.error().Text();
      }
    });
  for (auto& t : writers) t.join();
  std::string last = Slurp(path);
  ASSERT_EQ(last.size(), 5000u);
  // Any writer may come last, so the content is compared with its own first byte: a mix of two
  // letters would differ.
  EXPECT_EQ(last, std::string(5000, last[0]));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(FsTest, IdentityRoundTrip) {
  const std::string path = Path("velmo/device.json");
  // The first call finds no file, so it generates the keys and saves them; the second must read
  // that file back. A public key that did not match the private one would be replaced on loading,
  // and the comparison would fail.
  auto made = LoadOrCreate(path);
  ASSERT_TRUE(made) << made.error().Text();
  auto again = LoadOrCreate(path);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *made);
}

}  // namespace
}  // namespace velmo::device
