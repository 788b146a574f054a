#include "shell/instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/netns.h"

namespace velmo::shell {
namespace {

std::string TempDir() {
  auto d = std::filesystem::temp_directory_path() / velmo::testing::UniqueName("inst");
  std::filesystem::remove_all(d);
  return d.string();
}

TEST(InstanceLock, SecondTakerKnocksAndGetsNothing) {
  std::string dir = TempDir() + "/nested";
  std::atomic<int> shown{0};
  auto first = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shown; });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);

  // flock locks belong to the open file, so another process is the honest
  // second launch.
  pid_t pid = fork();
  if (pid == 0) {
    auto second = TakeInstanceLock(dir, "velmo-app-test", [] {});
    _exit(second && !*second ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < 200 && shown == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown, 1);

  // Once the holder lets go, the next launch holds the lock itself.
  first->reset();
  auto again = TakeInstanceLock(dir, "velmo-app-test", [] {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  again->reset();
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

TEST(InstanceLock, StaleSocketOfADeadHolderIsReplaced) {
  std::string dir = TempDir();
  pid_t pid = fork();
  if (pid == 0) {
    auto held = TakeInstanceLock(dir, "velmo-app-test", [] {});
    _exit(held && *held ? 0 : 1);  // dies without cleaning up
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(std::filesystem::exists(dir + "/velmo-app-test.sock"));
  std::atomic<int> shown{0};
  auto lock = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shown; });
  ASSERT_TRUE(lock);
  ASSERT_TRUE(*lock);
  pid = fork();
  if (pid == 0) {
    auto second = TakeInstanceLock(dir, "velmo-app-test", [] {});
    _exit(second && !*second ? 0 : 1);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (int i = 0; i < 200 && shown == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown, 1);
  lock->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmo::shell
