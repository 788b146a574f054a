// The process names the learning sees, from real processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "learn/system.h"
#include "learn/watch.h"
#include "testing/netns.h"

namespace velmo::learn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Names of 16 to 18 bytes, which the kernel keeps cut to 15: a program run
// from a file of that name (the image path tells it) and one run through a
// link of that name to another file (only the command line tells it).
TEST(ProcessNames, LongNamesOfRealProcessesAreFound) {
  fs::path dir = fs::temp_directory_path() / Cat("velmo-names-", ::getpid());
  fs::create_directories(dir);
  struct Prog {
    const char* name;
    bool link;
  } progs[] = {{"RocketLeague.exe", false}, {"FortniteGame.exe", false}, {"GameClient123.exe", true},
               {"GameClient1234.exe", true}};
  std::vector<std::unique_ptr<velmo::testing::Process>> running;
  for (const Prog& p : progs) {
    fs::path file = dir / p.name;
    if (p.link) fs::create_symlink("/bin/sleep", file);
    else fs::copy_file("/bin/sleep", file);
    auto proc = velmo::testing::Process::Start({file.string(), "30"});
    ASSERT_TRUE(proc) << proc.error().Text();
    running.push_back(std::move(*proc));
  }
  // Each has started its program (a busy machine may take its time).
  auto allRun = [&] {
    for (const Prog& p : progs)
      if (!Running(p.name)) return false;
    return true;
  };
  for (int i = 0; i < 1500 && !allRun(); ++i) std::this_thread::sleep_for(20ms);
  ProcessTree tree = NewSystem()->Tree();
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto pid = static_cast<std::uint32_t>(running[i]->Pid());
    EXPECT_EQ(tree.Names[pid], progs[i].name);
    EXPECT_TRUE(Running(progs[i].name)) << progs[i].name;
  }
  EXPECT_FALSE(Running("GameClient12345.exe"));
  running.clear();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmo::learn
