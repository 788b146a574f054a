#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/logs.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::string Read(const std::string& p) {
  auto r = device::ReadFile(p);
  return r ? *r : "";
}

TEST(Log, LineFormatAndLevels) {
  TempDir d;
  auto sink = std::make_shared<LogSink>(d.Path() + "/logs/velmo.log");
  Logger quiet = NewLogger(sink, false);
  quiet.Debug("hidden");
  quiet.Info("signed in", {{"device", "dev 1"}, {"n", 3}, {"empty", ""}});
  std::string text = Read(d.Path() + "/logs/velmo.log");
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("hidden")));
  std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d|Z) level=INFO msg="signed in" device="dev 1" n=3 empty=""\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(fs::status(d.Path() + "/logs/velmo.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  Logger loud = NewLogger(sink, true);
  testing::internal::CaptureStderr();
  loud.Debug("shown");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("level=DEBUG msg=shown"));
  EXPECT_THAT(Read(d.Path() + "/logs/velmo.log"), ::testing::HasSubstr("level=DEBUG msg=shown"));
}

TEST(Log, RingKeepsTheLatestLinesOneSlotPerLine) {
  TempDir d;
  LogSink sink(d.Path() + "/velmo.log");
  EXPECT_EQ(sink.Tail(), "");
  sink.Write("a\nb\n\n");
  EXPECT_EQ(sink.Tail(), "a\nb\n");
  for (int i = 3; i <= 3001; ++i) sink.Write(Cat("line ", i, "\n"));
  std::string tail = sink.Tail();
  // 3001 lines were written: the first is gone, "b" leads.
  EXPECT_TRUE(tail.starts_with("b\nline 3\n")) << tail.substr(0, 30);
  EXPECT_TRUE(tail.ends_with("line 3001\n"));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 3000);
}

TEST(Log, RotatesToOneOlderCopy) {
  TempDir d;
  const std::string path = d.Path() + "/velmo.log";
  LogSink sink(path, 100);
  const std::string rec(39, 'x');  // 40 bytes with its line feed
  sink.Write(rec + "1");
  sink.Write(rec + "2");
  EXPECT_FALSE(fs::exists(path + ".1"));
  sink.Write(rec + "3");  // 120 > 100: rotate first
  EXPECT_EQ(Read(path), rec + "3\n");
  EXPECT_EQ(Read(path + ".1"), rec + "1\n" + rec + "2\n");
  sink.Write(rec + "4");
  sink.Write(rec + "5");
  EXPECT_EQ(Read(path), rec + "5\n");
  EXPECT_EQ(Read(path + ".1"), rec + "3\n" + rec + "4\n");
  // The size counts what was there when the sink opened.
  LogSink again(path, 100);
  again.Write(rec + "6");
  again.Write(rec + "7");
  EXPECT_EQ(Read(path + ".1"), rec + "5\n" + rec + "6\n");
  sink.Close();
  sink.Write("late");
  EXPECT_THAT(sink.Tail(), ::testing::HasSubstr("late"));
}

TEST(Log, WithoutAFileTheRingStillWorks) {
  TempDir d;
  fs::create_directory(d.Path() + "/velmo.log");  // cannot be opened as a file
  LogSink sink(d.Path() + "/velmo.log");
  sink.Write("kept");
  EXPECT_EQ(sink.Tail(), "kept\n");
}

// When the older copy's name is taken by a folder, rotating keeps the log as
// it is instead of removing it.
TEST(Log, ARotationThatCannotMoveTheLogKeepsIt) {
  TempDir d;
  const std::string path = d.Path() + "/velmo.log";
  fs::create_directory(path + ".1");
  LogSink sink(path, 100);
  const std::string rec(39, 'x');
  sink.Write(rec + "1");
  sink.Write(rec + "2");
  sink.Write(rec + "3");  // would rotate
  EXPECT_EQ(Read(path), rec + "1\n" + rec + "2\n");
  EXPECT_TRUE(fs::is_directory(path + ".1"));
  EXPECT_THAT(sink.Tail(), ::testing::HasSubstr(rec + "3"));
}

#ifndef _WIN32
// A FIFO in the log's place is neither waited on nor written to.
TEST(Log, AFifoInTheLogsPlaceIsNotWaitedOn) {
  TempDir d;
  const std::string path = d.Path() + "/velmo.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto f = std::async(std::launch::async, [&] {
    LogSink sink(path);
    sink.Write("kept");
    return sink.Tail();
  });
  bool ended = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Should the open wait anyway, a reader lets it go on, so the test fails
  // instead of hanging.
  int fd = ended ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_EQ(f.get(), "kept\n");
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(ended) << "opening the log waited on a FIFO";
}
#endif

}  // namespace
}  // namespace velmo::desktop
