// A fixed set of threads that run the page's calls, so that no call ever runs
// on the window's thread and a slow call does not hold up the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace velmo::shell {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();  // Close with a 5 s wait
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; false once the pool is closed (fn then never runs).
  bool Submit(std::function<void()> fn);
  // Stops taking work, drops what is queued and waits at most wait for the
  // tasks that run. Tasks still running then finish on their own; the pool's
  // threads end after them.
  void Close(Duration wait);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    int running = 0;  // tasks being run
    int threads = 0;  // threads alive
    bool closed = false;
  };
  std::shared_ptr<State> st_;
};

}  // namespace velmo::shell
