#include "testing/threads.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "testing/wait.h"

namespace velmo::testing {

int ThreadId() { return static_cast<int>(::gettid()); }

bool BlockedIn(int tid, std::initializer_list<long> nrs) {
  // "running" while on a processor; the call's number (and its arguments)
  // while blocked in one.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return false;
  for (long n : nrs)
    if (n == nr) return true;
  return false;
}

namespace {

[[noreturn]] void Stuck(const std::string& why) {
  std::fprintf(stderr, "CloseWakesBlocked: %s; a stuck thread cannot be taken back, aborting\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string CloseWakesBlocked(const std::vector<std::function<void()>>& calls, const std::function<void()>& close,
                              std::initializer_list<long> nrs, Duration limit) {
  std::vector<std::shared_ptr<std::atomic<int>>> tids;
  std::vector<std::future<void>> done;
  for (const auto& call : calls) {
    auto tid = std::make_shared<std::atomic<int>>(0);
    tids.push_back(tid);
    std::packaged_task<void()> task([tid, &call] {
      tid->store(ThreadId());
      call();
    });
    done.push_back(task.get_future());
    std::thread(std::move(task)).detach();
  }
  std::string err;
  for (std::size_t i = 0; i < tids.size(); ++i)
    if (!WaitFor([&] { return tids[i]->load() != 0 && BlockedIn(tids[i]->load(), nrs); }, limit) && err.empty())
      err = "call " + std::to_string(i) + " never blocked where expected";
  std::packaged_task<void()> ct(close);
  auto closed = ct.get_future();
  std::thread(std::move(ct)).detach();
  if (closed.wait_for(limit) != std::future_status::ready) Stuck("the close did not return");
  for (std::size_t i = 0; i < done.size(); ++i)
    if (done[i].wait_for(limit) != std::future_status::ready) Stuck("call " + std::to_string(i) + " stayed blocked");
  return err;
}

}  // namespace velmo::testing
