#include "shell/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "testing/netns.h"

namespace velmo::shell {
namespace {

std::string TempDir() {
  auto d = std::filesystem::temp_directory_path() / velmo::testing::UniqueName("inst");
  std::filesystem::remove_all(d);
  return d.string();
}

unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// A second launch in a process of its own (flock locks belong to the open
// file, so another process is the honest second launch): true when it ended
// without the lock, as it does once it has knocked.
bool SecondLaunchLeaves(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    auto second = TakeInstanceLock(dir, "velmo-app-test", [] { return true; });
    _exit(second && !*second ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstanceLock, SecondTakerKnocksAndGetsNothing) {
  std::string dir = TempDir() + "/nested";
  std::atomic<int> shown{0};
  auto first = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shown; return true; });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);

  EXPECT_TRUE(SecondLaunchLeaves(dir));
  for (int i = 0; i < 200 && shown == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown, 1);

  // Once the holder lets go, the next launch holds the lock itself.
  first->reset();
  auto again = TakeInstanceLock(dir, "velmo-app-test", [] { return true; });
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  again->reset();
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

TEST(InstanceLock, StaleSocketOfADeadHolderIsReplaced) {
  std::string dir = TempDir();
  pid_t pid = fork();
  if (pid == 0) {
    auto held = TakeInstanceLock(dir, "velmo-app-test", [] { return true; });
    _exit(held && *held ? 0 : 1);  // dies without cleaning up
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(std::filesystem::exists(dir + "/velmo-app-test.sock"));
  std::atomic<int> shown{0};
  auto lock = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shown; return true; });
  ASSERT_TRUE(lock);
  ASSERT_TRUE(*lock);
  EXPECT_TRUE(SecondLaunchLeaves(dir));
  for (int i = 0; i < 200 && shown == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shown, 1);
  lock->reset();
  std::filesystem::remove_all(dir);
}

// A link at the lock's path is replaced by a lock of our own, wherever it
// pointed; a folder, a FIFO or a second name of a file elsewhere there is
// refused, never taken as a lock nobody holds nor changed.
TEST(InstanceLock, WhatStandsAtTheLocksPathIsRepairedOrRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const std::string& outside)> make;
    bool taken;
  };
  const Case cases[] = {
      {"a dangling link", [](const std::string& l, const std::string& o) { std::filesystem::create_symlink(o + "/gone", l); },
       true},
      {"a link to a file elsewhere",
       [](const std::string& l, const std::string& o) {
         std::ofstream(o + "/other") << "kept";
         std::filesystem::create_symlink(o + "/other", l);
       },
       true},
      {"a second name of a file elsewhere",
       [](const std::string& l, const std::string& o) {
         std::ofstream(o + "/other") << "kept";
         ::chmod((o + "/other").c_str(), 0644);
         std::filesystem::create_hard_link(o + "/other", l);
       },
       false},
      {"a folder", [](const std::string& l, const std::string&) { std::filesystem::create_directories(l + "/x"); }, false},
      {"a FIFO", [](const std::string& l, const std::string&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = TempDir(), outside = TempDir();
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(outside);
    const std::string lockPath = dir + "/velmo-app-test.lock";
    c.make(lockPath, outside);
    auto lock = TakeInstanceLock(dir, "velmo-app-test", [] { return true; });
    if (c.taken) {
      ASSERT_TRUE(lock) << lock.error().Text();
      EXPECT_TRUE(*lock);
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lockPath)));
      EXPECT_FALSE(std::filesystem::exists(outside + "/gone"));
      EXPECT_EQ(ModeOf(lockPath), 0600u);
    } else {
      EXPECT_FALSE(lock);
    }
    if (std::filesystem::exists(outside + "/other")) {
      std::ifstream in(outside + "/other");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "kept");
      EXPECT_EQ(ModeOf(outside + "/other"), 0644u);
    }
    if (lock) lock->reset();
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(outside);
  }
}

// The folder is held: a link in its place is refused, and what a user
// leaves at the socket's name (a second name of a file elsewhere, a link to
// another socket) is neither changed through nor knocked at.
TEST(InstanceLock, NoNameInTheFolderIsFollowed) {
  const std::string base = TempDir(), outside = base + "/outside", dir = base + "/Velmo";
  std::filesystem::create_directories(outside);
  ::chmod(base.c_str(), 0777);  // a folder a user can change, as the per-user folder's parent
  std::filesystem::create_directory_symlink(outside, dir);
  auto refused = TakeInstanceLock(dir, "velmo-app-test", [] { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), Errc::Permission);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::filesystem::remove(dir);
  std::filesystem::create_directories(dir);

  const std::string sock = dir + "/velmo-app-test.sock";
  std::ofstream(outside + "/system-file") << "kept";
  ::chmod((outside + "/system-file").c_str(), 0644);
  std::filesystem::create_hard_link(outside + "/system-file", sock);
  std::atomic<int> shown{0};
  auto lock = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shown; return true; });
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(ModeOf(outside + "/system-file"), 0644u);
  EXPECT_EQ(std::filesystem::hard_link_count(outside + "/system-file"), 1u);
  EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(sock)));
  EXPECT_EQ(ModeOf(sock), 0600u);

  // The holder's socket moved aside and a link to it put in its place: a
  // second launch does not knock through the link.
  std::filesystem::rename(sock, outside + "/moved.sock");
  std::filesystem::create_symlink(outside + "/moved.sock", sock);
  EXPECT_TRUE(SecondLaunchLeaves(dir));  // it still leaves the holder alone
  EXPECT_EQ(shown, 0);
  lock->reset();
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace velmo::shell
