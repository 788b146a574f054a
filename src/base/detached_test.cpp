#include "base/detached.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace velmo {
namespace {

// The starter does not wait for the work, and the work is let go once its
// thread is detached: a held work still runs to its end after the starter
// returned, on a thread other than the starter's.
TEST(StartDetached, TheWorkRunsOnItsOwnThreadAfterTheStarterReturns) {
  std::promise<void> release;
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto where = ran->get_future();
  StartDetached([hold = release.get_future().share(), ran] {
    if (hold.wait_for(std::chrono::seconds(30)) == std::future_status::ready) ran->set_value(std::this_thread::get_id());
  });
  release.set_value();
  ASSERT_EQ(where.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the work never ran";
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace velmo
