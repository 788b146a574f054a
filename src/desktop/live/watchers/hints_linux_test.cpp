#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/userdirs.h"
#include "desktop/live/watchers/hints_linux.h"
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

  auto ok = openHintFile(docs.Path(), docs.Path(), {"g", "acc", "s.ini"});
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
    auto r = openHintFile(docs.Path(), docs.Path(), c.rel);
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
    auto f = openHintFile(docs.Path(), docs.Path(), {"g", "acc", "s.ini"});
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
  const uid_t user = root ? 4321 : ::geteuid();
  if (root) {
    for (const std::string& p : {docs.Path(), docs.Path() + "/g", docs.Path() + "/g/acc", path})
      ASSERT_EQ(::chown(p.c_str(), user, user), 0) << p;
  }
  {
    auto f = openHintFileFor(user, docs.Path(), docs.Path(), {"g", "acc", "s.ini"});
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
    auto f = openHintFileFor(user, docs.Path(), docs.Path(), {"g", "acc", "s.ini"});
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

// The records come from the state file, which the served user can write: a
// record names a settings file and the value to put back there. Only a file
// of the served user's, in folders of that user's from the home down, gets
// a value, and only a value that cannot add lines to it; anything else is
// left byte for byte as it was, and the record goes with a log line.
TEST(HintsLinux, OnlyTheServedUsersOwnFilesGetPlainValues) {
  const bool root = ::geteuid() == 0;
  const auto served = TheUserDirs().Owner;
  const uid_t me = served ? served->first : ::geteuid();
  const uid_t other = me == 4321 ? 4322 : 4321;
  testutil::TempDir top;
  const std::string home = top.Path() + "/served", theirs = top.Path() + "/other";
  const std::string game = "/My Games/Rainbow Six - Siege/acc/GameSettings.ini";
  const std::string content = "[ONLINE]\nDataCenterHint=gamelift/eu-west-3\n";
  auto make = [&](const std::string& docs) {
    fs::create_directories(fs::path(docs + game).parent_path());
    std::ofstream(docs + game, std::ios::binary) << content;
  };
  auto give = [&](const std::string& dir, uid_t uid) {
    ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir))
      ASSERT_EQ(::chown(e.path().c_str(), uid, uid), 0) << e.path();
  };
  make(home + "/Documents");
  if (root) {
    // Another user's 0700 home beside the served one, and a folder of
    // another user's inside the served home.
    make(theirs + "/Documents");
    make(home + "/Shared");
    give(home, me);
    give(theirs, other);
    give(home + "/Shared", other);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
  }

  const std::string lines = "default\n[Injected]\nCommand=x";
  struct Case {
    const char* name;
    std::string docs;  // where the user's own settings put the Documents
    std::string was;   // the value the record puts back
    bool ownedByOther;
  };
  const Case cases[] = {
      {"another user's Documents", theirs + "/Documents", "default", true},
      {"another user's Documents, a value with lines", theirs + "/Documents", lines, true},
      {"another user's folder in the home", home + "/Shared", "default", true},
      {"a value with lines", home + "/Documents", lines, false},
      {"a value with a carriage return", home + "/Documents", "default\r[Injected]", false},
      {"a value with a byte 0", home + "/Documents", std::string("default\0x", 9), false},
  };
  for (const auto& c : cases) {
    if (c.ownedByOther && !root) continue;  // another owner needs root to make
    SCOPED_TRACE(c.name);
    const std::string file = c.docs + game;
    std::mutex mu;
    std::vector<HintWrite> hints{{"r6", file, c.was, "gamelift/eu-west-3"}};
    auto sink = std::make_shared<MemorySink>();
    HintPlace p;
    p.mu = &mu;
    p.hints = &hints;
    p.save = [] {};
    p.log = Logger(sink, Level::Debug);
    p.documentsDir = [&] { return c.docs; };
    p.homeDir = [&] { return home; };
    restoreGameHints(p, "r6");
    EXPECT_EQ(Slurp(file), content);
    EXPECT_TRUE(hints.empty());
    bool logged = false;
    for (const auto& l : sink->Lines()) logged = logged || l.find("game setting: record refused") != std::string::npos;
    EXPECT_TRUE(logged);
    if (c.ownedByOther) {
      // Nor does a region write there.
      EXPECT_EQ(applyGameHint(p, "r6", "milan"), "");
      EXPECT_EQ(Slurp(file), content);
      EXPECT_TRUE(hints.empty());
    }
  }
  // The served user's own file takes a region and gets its value back.
  std::mutex mu;
  std::vector<HintWrite> hints;
  HintPlace p;
  p.mu = &mu;
  p.hints = &hints;
  p.save = [] {};
  p.log = Logger(std::make_shared<MemorySink>(), Level::Debug);
  p.documentsDir = [&] { return home + "/Documents"; };
  p.homeDir = [&] { return home; };
  EXPECT_EQ(applyGameHint(p, "r6", "milan"), "milan");
  EXPECT_EQ(Slurp(home + "/Documents" + game), "[ONLINE]\nDataCenterHint=gamelift/eu-south-1\n");
  restoreGameHints(p, "r6");
  EXPECT_EQ(Slurp(home + "/Documents" + game), content);
}

}  // namespace
}  // namespace velmo::desktop
