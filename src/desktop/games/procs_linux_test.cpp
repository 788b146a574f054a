// The running set of this system's process table: a program started through
// a link that then names its main thread is running by each name it
// answers to, as the add window and split mode name it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "desktop/games/games.h"
#include "testing/netns.h"
#include "testing/wait.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Procs, ALinkedProgramThatNamesItsMainThreadRunsByEachName) {
  auto dir = std::filesystem::temp_directory_path() / Cat("velmo-procs-", ::getpid());
  std::filesystem::create_directories(dir);
  auto link = dir / "velmo-linked";
  std::filesystem::create_symlink("/usr/bin/python3", link);
  auto p = velmo::testing::Process::Start(
      {link.string(), "-c",
       "import time\nopen('/proc/self/comm', 'w').write('MainRender')\nprint('renamed', flush=True)\ntime.sleep(60)\n"});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(velmo::testing::WaitFor([&] { return (*p)->Output().find("renamed") != std::string::npos; }, 30s))
      << (*p)->Output();
  std::string image = std::filesystem::canonical("/usr/bin/python3").filename().string();
  auto set = runningSet(*NewProcessSource());
  (void)(*p)->Stop(9, 10s);
  std::filesystem::remove_all(dir);
  for (std::string name : {"velmo-linked", "mainrender", image.c_str()}) EXPECT_TRUE(set.contains(name)) << name;
}

}  // namespace
}  // namespace velmo::desktop
