#include "shell/instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace velmo::shell {
namespace {

std::string TempDir(const char* tag) {
  auto d = std::filesystem::temp_directory_path() /
           (std::string("velmo-inst-") + tag + "-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove_all(d);
  return d.string();
}

bool WaitFor(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 6000 && n < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return n == want;
}

// The named mutex answers "already there" to a second open in this process
// as in another, so one process plays both launches.
TEST(InstanceLock, SecondTakerKnocksOverThePipeAndGetsNothing) {
  std::string dir = TempDir("a") + "\\nested";
  std::atomic<int> shown{0};
  auto first = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shown; return true; });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  for (int knock = 1; knock <= 2; ++knock) {
    auto second = TakeInstanceLock(dir, "velmo-app-test", [] {
      ADD_FAILURE() << "the second launch showed";
      return true;
    });
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_FALSE(*second);
    EXPECT_TRUE(WaitFor(shown, knock)) << "knock " << knock;
  }

  // Once the holder lets go, the next launch holds the lock itself.
  first->reset();
  std::atomic<int> shownAgain{0};
  auto again = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shownAgain; return true; });
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(*again);
  auto third = TakeInstanceLock(dir, "velmo-app-test", [] { return true; });
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  EXPECT_TRUE(WaitFor(shownAgain, 1));
  again->reset();
  EXPECT_EQ(shown, 2);
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

// The lock belongs to its folder: another per-user folder (another test
// run, another account's copy) has its own; the same folder written with
// other case or separators is the same lock.
TEST(InstanceLock, OneLockPerFolder) {
  std::string a = TempDir("b"), b = TempDir("c");
  auto la = TakeInstanceLock(a, "velmo-app-test", [] { return true; });
  auto lb = TakeInstanceLock(b, "velmo-app-test", [] { return true; });
  ASSERT_TRUE(la && lb);
  EXPECT_TRUE(*la);
  EXPECT_TRUE(*lb);
  std::string upper = a;
  for (char& c : upper) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto same = TakeInstanceLock(upper, "velmo-app-test", [] { return true; });
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  la->reset();
  lb->reset();
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
}

}  // namespace
}  // namespace velmo::shell
