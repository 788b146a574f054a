#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/core/crash.h"
#include "desktop/core/logs.h"
#include "desktop/core/testutil.h"
#include "device/fs.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The log and the crash record are appended to as root in a folder that is
// the user's: a link or a second name in a file's place is never written
// through, and a dangling link makes no file at its target.
TEST(AppendFiles, ALinkInTheFilesPlaceIsNotFollowed) {
  struct Opener {
    const char* name;
    std::function<bool(const std::string&)> open;  // true: the file was taken
  };
  const Opener openers[] = {
      {"log", [](const std::string& p) { return static_cast<bool>(AppendFile::Open(p)); }},
      {"crash record", [](const std::string& p) { return static_cast<bool>(CaptureCrashes(p)); }},
  };
  struct Place {
    const char* name;
    std::function<void(const std::string& victim, const std::string& at)> make;
    bool victimExists;
  };
  const Place places[] = {
      {"symbolic link", [](const std::string& v, const std::string& at) { fs::create_symlink(v, at); }, true},
      {"dangling link", [](const std::string& v, const std::string& at) { fs::create_symlink(v, at); }, false},
      {"hard link", [](const std::string& v, const std::string& at) { fs::create_hard_link(v, at); }, true},
  };
  for (const auto& o : openers)
    for (const auto& pl : places) {
      SCOPED_TRACE(Cat(o.name, " at a ", pl.name));
      TempDir user, outside;
      const std::string victim = outside.Path() + "/shadow", at = user.Path() + "/velmo.log";
      if (pl.victimExists) std::ofstream(victim) << "root's";
      pl.make(victim, at);
      EXPECT_FALSE(o.open(at));
      if (pl.victimExists) {
        LogSink sink(at);
        sink.Write("a line");
        EXPECT_EQ(*device::ReadFile(victim), "root's");
      } else {
        EXPECT_FALSE(fs::exists(victim));
      }
    }
  // A plain file is still taken.
  TempDir d;
  for (const auto& o : openers) EXPECT_TRUE(o.open(d.Path() + "/" + o.name)) << o.name;
}

}  // namespace
}  // namespace velmo::desktop
