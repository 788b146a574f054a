// The instance lock as both systems keep it: what a launch sees while the
// holder closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "shell/instance.h"

namespace velmo::shell {
namespace {

bool Reaches(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 1000 && n < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return n == want;
}

// A launch during the holder's close: the holder says it is closing, and the
// launch waits for the lock and holds it itself, so that its window opens.
TEST(InstanceLock, ALaunchDuringTheHoldersCloseTakesTheLockOnceItIsFree) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("velmo-inst-closing-" + std::to_string(std::random_device{}())))
          .string();
  std::atomic<int> knocked{0};
  auto first = TakeInstanceLock(dir, "velmo-app-test", [&] {
    ++knocked;
    return false;
  });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  auto second = std::async(std::launch::async, [&] { return TakeInstanceLock(dir, "velmo-app-test", [] { return true; }); });
  ASSERT_TRUE(Reaches(knocked, 1));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "it did not wait";
  first->reset();
  auto held = second.get();
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_TRUE(*held) << "the launch did not take the lock";
  // And it serves the next knock itself.
  auto third = TakeInstanceLock(dir, "velmo-app-test", [] { return true; });
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  held->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmo::shell
