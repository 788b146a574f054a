/*
 * Checks how a run is recorded, how the next start judges it, and what a crash leaves behind. The
 * watch tests put a running.json and a crash.log into a temporary folder, start a watch on a fake
 * system and clock, then read back the verdict, the log lines and the new mark. The old files must
 * be in place before the start, because the start reads them and writes its own mark over the old
 * one. The crash tests fork, since the process under test has to die.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/crash.h"
#include "desktop/core/run.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"

namespace velmo::desktop {

// Outside the anonymous namespace, so that the crash record can name it.
int* volatile g_nowhere = nullptr;
// The pointer itself is volatile, so the compiler must read it at run time and cannot reason from
// its null value. Without inlining the function keeps a stack frame of its own, which the crash
// test looks for by name.
[[gnu::noinline]] void CrashWithSegv() { *g_nowhere = 1; }

namespace {

namespace fs = std::filesystem;
using testutil::FakeSystem;
using testutil::TempDir;
using ::testing::HasSubstr;

WallTime T(std::int64_t unix_s) { return WallTime(std::chrono::seconds(unix_s)); }

TEST(RunMark, TimesAndFileForm) {
  // 120 ms would print as .120; with the trailing zero dropped the text ends in .12Z. A whole
  // second loses the point as well, as T(0) shows.
  WallTime t = T(1'700'000'000) + std::chrono::milliseconds(120);
  EXPECT_EQ(FormatMarkTime(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatMarkTime(T(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ParseMarkTime("2023-11-14T22:13:20.12Z"), t);
  // An offset is taken off to reach UTC: 00:13:20 on the 15th at +02:00 is 22:13:20 on the 14th.
  EXPECT_EQ(ParseMarkTime("2023-11-15T00:13:20.12+02:00"), t);
  EXPECT_FALSE(ParseMarkTime("2023-11-14 22:13:20Z"));
  // Game and Ended are empty, so the expected text has no key for them.
  RunMark m{.PID = 7, .Version = "1.0", .Started = T(10), .Alive = t, .Game = "", .CrashSize = 3, .Ended = ""};
  EXPECT_EQ(EncodeMark(m),
            R"({"pid":7,"version":"1.0","started":"1970-01-01T00:00:10Z","alive":"2023-11-14T22:13:20.12Z","crash_size":3})");
}

struct RunTest : ::testing::Test {
  // Members are built in the order they are declared: folder needs d, and log needs lines.
  TempDir d;
  std::string folder = d.Path() + "/logs";
  FakeSystem sys;
  FakeClock clock{T(2'000'000'000)};
  std::shared_ptr<MemorySink> lines = std::make_shared<MemorySink>();
  Logger log{lines, Level::Debug};

  // A failed ASSERT_TRUE leaves just this helper; the calling test goes on.
  void Mark(RunMark m) {
    fs::create_directories(folder);
    ASSERT_TRUE(device::WriteFileDurably(folder + "/running.json", EncodeMark(m)));
  }
  // The nullptr becomes an empty CrashHandOver, so these tests hand over no crash capture. Version
  // 2.0 differs from the 1.9 in the older marks, which tells the two runs apart.
  std::unique_ptr<RunWatch> Start() { return RunWatch::Start(folder, "2.0", log, sys, clock, nullptr); }
  std::string Logged() {
    std::string all;
    for (const auto& l : lines->Lines()) all += l;
    return all;
  }
};

TEST_F(RunTest, FirstRunWritesAMarkAndEndRemovesIt) {
  auto w = Start();
  EXPECT_FALSE(w->Previous());
  auto m = ReadMark(folder + "/running.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PID, sys.pid);
  EXPECT_EQ(m->Version, "2.0");
  EXPECT_EQ(m->Started, clock.Wall());
  clock.Advance(std::chrono::seconds(60));
  w->Alive("cs2");
  m = ReadMark(folder + "/running.json");
  EXPECT_EQ(m->Alive, clock.Wall());
  EXPECT_EQ(m->Game, "cs2");
  // An empty game must replace cs2 in the mark, not leave the old name standing.
  w->Alive("");
  EXPECT_EQ(ReadMark(folder + "/running.json")->Game, "");
  w->End();
  EXPECT_FALSE(fs::exists(folder + "/running.json"));
  w->Alive("x");  // off now
  EXPECT_FALSE(fs::exists(folder + "/running.json"));
}

TEST_F(RunTest, Verdicts) {
  struct Case {
    const char* name;
    std::string ended;
    WallTime booted;
    std::string crash_after;  // appended to crash.log after the mark's size
    std::string kind, how;
    const char* line;
  };
  // The boot times are set against this moment: a boot one minute after it means the system
  // restarted, a boot one hour before it does not explain the end.
  const WallTime alive = T(1'900'000'000);
  // Each system's verdict names that system.
#ifdef _WIN32
  const char* killed =
      "level=WARN msg=\"the previous run was ended from outside: not by closing, no crash, Windows did not restart\"";
  const char* rebooted = "level=INFO msg=\"the previous run ended with Windows (shutdown, restart or sign-out)\"";
#else
  const char* killed =
      "level=WARN msg=\"the previous run was ended from outside: not by closing, no crash, the system did not restart\"";
  const char* rebooted = "level=INFO msg=\"the previous run ended with the system (shutdown, restart or logout)\"";
#endif
  const std::vector<Case> cases = {
      {"killed", "", alive - std::chrono::hours(1), "", "killed", "", killed},
      {"rebooted", "", alive + std::chrono::minutes(1), "", "restart", "", rebooted},
      {"signed out", "sign-out", alive - std::chrono::hours(1), "", "restart", "sign-out", "how=sign-out"},
      {"crashed", "", alive - std::chrono::hours(1),
       "fatal: signal SEGV at address 0x0 thread 12\nstack:\nlibc.so.6 +0x10\nvelmo::desktop::Crash() +0x1a\n", "crash", "",
       "reason=\"fatal: signal SEGV at address 0x0 thread 12 at velmo::desktop::Crash() +0x1a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder + "/crash.log") << "old crash\n";
    // The size 10 is the length of "old crash" and its newline. Bytes after that belong to the run
    // being judged; in the first three cases nothing follows, so their Crash is empty.
    Mark(RunMark{.PID = 99, .Version = "1.9", .Started = alive - std::chrono::hours(2), .Alive = alive, .Game = "cs2",
                 .CrashSize = 10, .Ended = c.ended});
    std::ofstream(folder + "/crash.log", std::ios::app) << c.crash_after;
    sys.booted = c.booted;
    auto w = Start();
    ASSERT_TRUE(w->Previous());
    const LastExitView& v = *w->Previous();
    EXPECT_EQ(v.Kind, c.kind);
    EXPECT_EQ(v.How, c.how);
    EXPECT_EQ(v.At, UnixMillis(alive));
    EXPECT_EQ(v.Version, "1.9");
    EXPECT_EQ(v.Game, "cs2");
    EXPECT_EQ(v.Crash, std::string(TrimSpace(c.crash_after)));
    EXPECT_THAT(Logged(), HasSubstr(c.line));
    EXPECT_THAT(Logged(), HasSubstr("accelerating=cs2"));
    // The new mark counts the crash file as it is now.
    EXPECT_EQ(ReadMark(folder + "/running.json")->CrashSize, static_cast<std::int64_t>(fs::file_size(folder + "/crash.log")));
  }
}

TEST_F(RunTest, AnotherLiveCopyKeepsItsMark) {
  // Process 77 is reported as running below, so this mark belongs to a live copy. The new watch
  // stays off, and neither Alive nor End may change a byte of the file.
  Mark(RunMark{.PID = 77, .Version = "1.9", .Started = T(1), .Alive = T(2)});
  const std::string before = *device::ReadFile(folder + "/running.json");
  sys.running = {77};
  auto w = Start();
  EXPECT_TRUE(w->Off());
  EXPECT_FALSE(w->Previous());
  w->Alive("x");
  w->End();
  EXPECT_EQ(*device::ReadFile(folder + "/running.json"), before);
}

TEST_F(RunTest, UnreadableMarksAndBigCrashFiles) {
  fs::create_directories(folder);
  // A pid of 0 makes the mark invalid, so there is no previous run to judge.
  std::ofstream(folder + "/running.json") << R"({"pid":0})";
  // One byte over the rotation size moves the file to crash.log.1, and the new mark then counts
  // from 0.
  std::ofstream(folder + "/crash.log") << std::string(kCrashRotateAt + 1, 'c');
  auto w = Start();
  EXPECT_FALSE(w->Previous());
  EXPECT_TRUE(fs::exists(folder + "/crash.log.1"));
  EXPECT_EQ(ReadMark(folder + "/running.json")->CrashSize, 0);
}

TEST(CrashReason, FirstLineAndOwnFrame) {
  // The libc line is passed over, the first velmo line is taken with its blanks trimmed, and
  // velmo::c after it is ignored.
  EXPECT_EQ(CrashReason("  boom  \nlibc +1\n  velmo::a::b() +0x2 \nvelmo::c\n"), "boom at velmo::a::b() +0x2");
  EXPECT_EQ(CrashReason("boom\nlibc +1\n"), "boom");
}

// A crash in a child process leaves its text in crash.log.
std::string CrashChild(const std::string& path, int how) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit ends the child without running the exit handlers it copied from the test process. An
    // exit with 3 or 0 is not a death by signal, so the parent's check fails and prints the
    // status.
    if (!CaptureCrashes(path)) ::_exit(3);
    if (how == 0) CrashWithSegv();
    // Off the test's own thread, whose exceptions the test framework catches.
    if (how == 1) std::thread([] { throw std::runtime_error("no way out"); }).join();
    ::_exit(0);
  }
  // The wait also ensures that the child has finished writing before the file is read.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
  auto r = device::ReadFile(path);
  return r ? *r : "";
}

TEST(Crash, ASignalAndAnUncaughtExceptionWriteTheirStack) {
  TempDir d;
  const std::string path = d.Path() + "/crash.log";
  std::string text = CrashChild(path, 0);
  EXPECT_THAT(text, HasSubstr("fatal: signal SEGV at address 0x0"));
  EXPECT_THAT(text, HasSubstr("velmo::desktop::CrashWithSegv()"));
  EXPECT_THAT(CrashReason(std::string(TrimSpace(text))), HasSubstr(" at velmo::desktop::"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The second child uses the same path, so the first text must still stand at the front, and just
  // the rest is searched for the exception.
  std::string both = CrashChild(path, 1);
  EXPECT_TRUE(both.starts_with(text));  // appended
  EXPECT_THAT(both.substr(text.size()), HasSubstr("fatal: terminate called after an uncaught std::runtime_error: no way out"));
}

}  // namespace
}  // namespace velmo::desktop
