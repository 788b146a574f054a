#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/live/watchers/hints.h"
#include "desktop/core/testutil.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

// The open itself refuses links, whatever a check before it saw.
TEST(HintsLinux, OpenNeverFollowsALink) {
  testutil::TempDir docs, outside;
  fs::create_directories(docs.Path() + "/g/acc");
  std::ofstream(docs.Path() + "/g/acc/s.ini") << "[A]\n";
  std::ofstream(outside.Path() + "/s.ini") << "[B]\n";
  fs::create_directory_symlink(outside.Path(), docs.Path() + "/g/linked");
  fs::create_symlink(outside.Path() + "/s.ini", docs.Path() + "/g/acc/l.ini");
  ASSERT_EQ(::mkfifo((docs.Path() + "/g/acc/fifo").c_str(), 0600), 0);

  auto ok = openHintFile(docs.Path(), {"g", "acc", "s.ini"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*(*ok)->Read(), "[A]\n");
  ASSERT_TRUE((*ok)->Rewrite("[C]\n"));
  EXPECT_EQ(*(*ok)->Read(), "[C]\n");

  struct Case {
    std::vector<std::string> rel;
    Errc want;
  };
  const Case cases[] = {
      {{"g", "linked", "s.ini"}, Errc::Permission},
      {{"g", "acc", "l.ini"}, Errc::Permission},
      {{"g", "acc", "fifo"}, Errc::Permission},
      {{"g", "acc"}, Errc::IO},  // a folder cannot be opened for writing
      {{"g", "acc", "none.ini"}, Errc::NotFound},
  };
  for (const auto& c : cases) {
    auto r = openHintFile(docs.Path(), c.rel);
    ASSERT_FALSE(r) << c.rel.back();
    EXPECT_EQ(r.error().Code(), c.want) << r.error().Text();
  }
}

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A rewrite that cannot be written whole (here: the process may not write a
// file that large, as on a full disk) leaves the old file as it was, and no
// new file beside it.
TEST(HintsLinux, AFailedRewriteLeavesTheOldFileWhole) {
  testutil::TempDir docs;
  fs::create_directories(docs.Path() + "/g/acc");
  const std::string path = docs.Path() + "/g/acc/s.ini";
  const std::string old = "[ONLINE]\nDataCenterHint=default\n" + std::string(4000, ';') + "\n";
  std::ofstream(path, std::ios::binary) << old;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{old.size() + 4, old.size() + 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto f = openHintFile(docs.Path(), {"g", "acc", "s.ini"});
    if (!f) ::_exit(2);
    auto r = setINI(**f, "ONLINE", "DataCenterHint", "gamelift/eu-west-3");
    ::_exit(r ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the rewrite did not fail";
  EXPECT_EQ(Slurp(path), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(docs.Path() + "/g/acc"), fs::directory_iterator()), 1);
}

// The new file takes the old one's mode and owner; the file stays one file
// of its user's: one with a second name, another owner or more than the
// bound is neither read nor written.
TEST(HintsLinux, RewriteKeepsModeAndOwnerAndRefusesStrangeFiles) {
  testutil::TempDir docs;
  fs::create_directories(docs.Path() + "/g/acc");
  const std::string path = docs.Path() + "/g/acc/s.ini";
  std::ofstream(path, std::ios::binary) << "[ONLINE]\nDataCenterHint=default\n";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  const uid_t user = 4321;
  if (root) {
    ASSERT_EQ(::chown(docs.Path().c_str(), user, user), 0);
    ASSERT_EQ(::chown(path.c_str(), user, user), 0);
  }
  {
    auto f = openHintFile(docs.Path(), {"g", "acc", "s.ini"});
    ASSERT_TRUE(f) << f.error().Text();
    auto was = setINI(**f, "ONLINE", "DataCenterHint", "gamelift/eu-west-3");
    ASSERT_TRUE(was) << was.error().Text();
    EXPECT_EQ(*was, "default");
    EXPECT_EQ(*(*f)->Read(), "[ONLINE]\nDataCenterHint=gamelift/eu-west-3\n");
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, user);
  }

  auto refused = [&](const char* what) {
    const std::string before = Slurp(path);
    auto f = openHintFile(docs.Path(), {"g", "acc", "s.ini"});
    Result<std::string> r = f ? setINI(**f, "ONLINE", "DataCenterHint", "x") : Result<std::string>(Fail(f.error()));
    EXPECT_FALSE(r) << what;
    EXPECT_EQ(Slurp(path), before) << what;
  };
  ASSERT_EQ(::link(path.c_str(), (docs.Path() + "/second").c_str()), 0);
  refused("a second name");
  ASSERT_EQ(::unlink((docs.Path() + "/second").c_str()), 0);
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), user + 1, user), 0);
    refused("another owner");
    ASSERT_EQ(::chown(path.c_str(), user, user), 0);
  }
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(kMaxHintFile, ';');
  refused("over the bound");
}

}  // namespace
}  // namespace velmo::desktop
