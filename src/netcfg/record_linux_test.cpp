// The record's file is read only from a folder and file that no one but
// root could have written, never through a link; its stamp tells network
// namespaces apart.
#include <sched.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/log.h"
#include "netcfg/fake_system.h"
#include "netcfg/record.h"

namespace velmo::netcfg {
namespace {

namespace fs = std::filesystem;

TEST(RecordFile, OnlyFromAPlaceOthersCannotChange) {
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id left.
  const fs::path dir = fs::temp_directory_path() / ("velmo-record-" + std::to_string(::getpid()));
  const std::string file = (dir / "routes.json").string();
  fs::remove_all(dir);
  ASSERT_TRUE(fs::create_directory(dir));
  // Set outright because the umask shapes a new folder's mode: under umask 0002 it would be 0775,
  // which the check refuses.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  {
    std::ofstream(dir / "routes.json") << "{}";
    std::ofstream(dir / "elsewhere.json") << "{\"boot\":\"x\"}";
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto ok = ReadRecordFile(file);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->value_or(""), "{}");
  // A missing file is a success that holds no value, so both layers are tested: the result is good
  // and the optional in it is empty.
  auto none = ReadRecordFile((dir / "none.json").string());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  // The file writable by others, the folder writable by others, a link.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_EQ(ReadRecordFile(file).error().Code(), Errc::Permission);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // The file is back at 0600 by now, so the refusals that follow can come only from the folder.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(ReadRecordFile(file).error().Code(), Errc::Permission);
  EXPECT_EQ(CheckRecordPlace(file).error().Code(), Errc::Permission);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  fs::remove(file);
  fs::create_symlink(dir / "elsewhere.json", file);
  EXPECT_FALSE(ReadRecordFile(file));
  // lchown changes the link and not its target, so with root as its owner the refusal rests on its
  // being a link.
  ASSERT_EQ(::lchown(file.c_str(), 0, 0), 0);
  EXPECT_FALSE(CheckRecordPlace(file));
  fs::remove_all(dir);
}

// The record in a file, as the program keeps it.
class FileRecord final : public RouteRecord {
 public:
  explicit FileRecord(std::string path) : path_(std::move(path)) {}
  Result<std::optional<std::string>> Load() override { return ReadRecordFile(path_); }
  Result<void> Save(std::string_view text) override {
    // The check has to come before the stream is opened, since opening follows a link and
    // truncates what it points at.
    if (auto c = CheckRecordPlace(path_); !c) return c;
    std::ofstream(path_) << text;
    return Ok();
  }
  Result<void> Clear() override { return ClearRecordFile(path_); }

 private:
  std::string path_;
};

// A place that fails the check is made anew at the start's restore, once
// and logged once, so that the record is kept again; what a link in it
// pointed at stays as it was.
TEST(RecordFile, AnUntrustedPlaceIsMadeAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  // Each case starts from a good, empty folder and spoils one thing about it. The victim folder
  // lies beside it and serves as the target of the link cases.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& file, const fs::path& victim)> spoil;
  } cases[] = {
      {"folder open to its group", [](auto& d, auto&, auto&) { fs::permissions(d, fs::perms(0770)); }},
      {"folder of another user", [](auto& d, auto&, auto&) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }},
      {"folder a link", [](auto& d, auto&, auto& v) { fs::remove_all(d); fs::create_directory_symlink(v, d); }},
      {"file a link", [](auto&, auto& f, auto& v) { fs::create_symlink(v / "routes.json", f); }},
      {"file a FIFO", [](auto&, auto& f, auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a folder at the file's name", [](auto&, auto& f, auto&) { fs::create_directories(f / "sub"); }},
      {"file of another user", [](auto&, auto& f, auto&) {
         std::ofstream(f) << "{}";
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       }},
      {"file open to its group", [](auto&, auto& f, auto&) {
         std::ofstream(f) << "{}";
         fs::permissions(f, fs::perms(0660));
       }},
  };
  auto lines = std::make_shared<MemorySink>();
  // Kept so that the process-wide logger can be put back for the tests that run later.
  const Logger before = DefaultLogger();
  SetDefaultLogger(Logger(lines, Level::Debug));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/velmo-record-XXXXXX";
    // The names are initialised from left to right, each built from an earlier one, so their order
    // matters.
    const fs::path run = ::mkdtemp(tmpl), dir = run / "velmo", file = dir / "routes.json", victim = run / "victim";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0700));
    fs::create_directories(victim);
    std::ofstream(victim / "routes.json") << "root's";
    c.spoil(dir, file, victim);
    FileRecord rec(file.string());
    // Shows that the spoiled place really is refused; without this a case that spoiled nothing
    // would still pass.
    ASSERT_FALSE(rec.Save("{}"));
    // Counted after the refused save, so that only lines logged by the restore make the
    // difference.
    const std::size_t logged = lines->Lines().size();
    FakeSystem sys;
    auto put = RestoreRecorded(sys, rec, "boot");
    ASSERT_TRUE(put) << put.error().Text();
    EXPECT_TRUE(rec.Save("{\"boot\":\"boot\"}")) << "a later save";
    struct stat st{};
    // lstat, so that a link to a folder left in place would not pass for a folder made anew.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(lines->Lines().size(), logged + 1);
    // Once made anew, a second start finds nothing to say.
    ASSERT_TRUE(RestoreRecorded(sys, rec, "boot"));
    EXPECT_EQ(lines->Lines().size(), logged + 1);
    std::ifstream in(victim / "routes.json");
    // Had the clearing or the later save gone through the link, this file would be missing or hold
    // the new record.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's");
    fs::remove_all(run);
  }
  SetDefaultLogger(before);
}

TEST(RecordFile, TheStampTellsNamespacesApart) {
  const std::string here = BootStamp();
  std::string there;
  bool entered = false;
  // unshare moves only the thread that calls it, so the rest of the test process stays in its
  // namespace. The join makes both variables ready to read.
  std::thread([&] {
    entered = ::unshare(CLONE_NEWNET) == 0;
    there = BootStamp();
  }).join();
  if (!entered) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_FALSE(here.empty());
  // The second stamp asks through a new socket, so this also shows that the cookie belongs to the
  // namespace and not to the socket.
  EXPECT_TRUE(SameBoot(here, BootStamp()));
  // Both threads read the same boot id, so the cookie is the part that has to differ.
  EXPECT_FALSE(SameBoot(here, there)) << here << " " << there;
}

}  // namespace
}  // namespace velmo::netcfg
