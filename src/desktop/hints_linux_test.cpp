/*
 * Runs the hint file opener against a real folder tree. A plain file must be read, rewritten and
 * read again through one handle; then a table of paths through links, to a FIFO, to a folder and
 * to a missing name must each fail with the error code listed beside it.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/hints.h"
#include "desktop/testutil.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

// The open itself refuses links, whatever a check before it saw.
TEST(HintsLinux, OpenNeverFollowsALink) {
  testutil::TempDir docs, outside;
  fs::create_directories(docs.Path() + "/g/acc");
  std::ofstream(docs.Path() + "/g/acc/s.ini") << "[A]\n";
  std::ofstream(outside.Path() + "/s.ini") << "[B]\n";
  // The link's target exists and holds an s.ini, so an open that followed it would succeed and
  // fail the test.
  fs::create_directory_symlink(outside.Path(), docs.Path() + "/g/linked");
  fs::create_symlink(outside.Path() + "/s.ini", docs.Path() + "/g/acc/l.ini");
  // On Linux a FIFO opens for reading and writing without a peer, so its refusal comes from the
  // file type check after the open.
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

}  // namespace
}  // namespace velmo::desktop
