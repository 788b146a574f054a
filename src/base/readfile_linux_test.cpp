#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/readfile.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-readfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsRegularFilesWithinTheLimit) {
  std::string p = put("a", "hello world");
  EXPECT_EQ(ReadRegularFile(p).value(), "hello world");
  EXPECT_EQ(ReadRegularFile(p, {.limit = 11}).value(), "hello world");
  EXPECT_EQ(ReadRegularFile(p, {.limit = 5, .over = OverLimit::Head}).value(), "hello");
  EXPECT_EQ(ReadRegularFile(p, {.limit = 3, .over = OverLimit::Head, .offset = 6}).value(), "wor");
  EXPECT_EQ(ReadRegularFile(p, {.offset = 100}).value(), "");
  auto big = ReadRegularFile(p, {.limit = 10});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code(), Errc::Invalid);
}

// A file keeps its identity while it is written to; another file moved
// into its place has another.
TEST_F(ReadFileTest, IdentityTellsAReplacedFile) {
  std::string p = put("log", "one");
  FileIdentity first, again, other;
  ASSERT_TRUE(ReadRegularFile(p, {.identity = &first}));
  std::ofstream(p, std::ios::binary | std::ios::app) << "two";
  ASSERT_TRUE(ReadRegularFile(p, {.identity = &again}));
  EXPECT_EQ(first, again);
  fs::rename(put("new", "three"), p);
  ASSERT_TRUE(ReadRegularFile(p, {.identity = &other}));
  EXPECT_NE(first, other);
}

// None of these may block or run without end; each is refused by its kind.
TEST_F(ReadFileTest, RefusesWhatIsNotARegularFile) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string urandom = dir_ + "/urandom";
  fs::create_symlink("/dev/urandom", urandom);
  fs::create_directory(dir_ + "/folder");
  struct Case {
    std::string path;
    Errc want;
  } cases[] = {
      {fifo, Errc::Invalid},
      {urandom, Errc::Invalid},
      {"/dev/zero", Errc::Invalid},
      {dir_ + "/folder", Errc::Invalid},
      {dir_ + "/missing", Errc::NotFound},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Code(), c.want) << c.path << ": " << r.error().Text();
  }
}

TEST_F(ReadFileTest, NoFollowRefusesALinkButReadsTheFile) {
  std::string target = put("target", "data");
  std::string link = dir_ + "/link";
  fs::create_symlink(target, link);
  EXPECT_EQ(ReadRegularFile(link).value(), "data");
  EXPECT_FALSE(ReadRegularFile(link, {.noFollow = true}));
  EXPECT_EQ(ReadRegularFile(target, {.noFollow = true}).value(), "data");
}

}  // namespace
}  // namespace velmo
