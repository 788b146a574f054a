// A system that refuses new threads: the work is still done, and the refusal
// is told, not a crash.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "base/bounded.h"

namespace velmo {
namespace {

// The address space this process maps now, in bytes.
std::size_t mapped() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ForEachBoundedLinux, RefusedThreadsLeaveTheWorkToTheCaller) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Every new thread asks for a 1 GiB stack where only 64 MiB more may be
    // mapped: the system refuses each one.
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, std::size_t(1) << 30);
    ::pthread_setattr_default_np(&attr);
    rlimit lim{mapped() + (std::size_t(64) << 20), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &lim);
    std::atomic<int> done{0};
    auto r = ForEachBounded(100, 8, [&](std::size_t) { ++done; });
    int code = done != 100 ? 2 : r ? 3 : r.error().Code() != Errc::Exhausted ? 4 : 0;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: work left undone, 3: no refusal told, 4: another kind";
}

}  // namespace
}  // namespace velmo
