/*
 * Detached threads take tasks from a queue in a State they co-own, so one still busy when Close
 * times out keeps valid memory after the pool is gone.
 */
#include "shell/pool.h"

#include <thread>
#include "base/detached.h"

namespace velmo::shell {

WorkerPool::WorkerPool(int threads) : st_(std::make_shared<State>()) {
  if (threads < 1) threads = 1;
  st_->threads = threads;
  for (int i = 0; i < threads; ++i) {
    StartDetached([st = st_] {
      std::unique_lock lk(st->mu);
      for (;;) {
        st->cv.wait(lk, [&] { return st->closed || !st->queue.empty(); });
        if (st->closed) break;
        auto fn = std::move(st->queue.front());
        st->queue.pop_front();
        ++st->running;
        lk.unlock();
        fn();
        // Frees the task's captures outside the lock and before running drops, so Close never
        // counts a task as done while they live.
        fn = nullptr;
        lk.lock();
        --st->running;
        st->cv.notify_all();
      }
      --st->threads;
      st->cv.notify_all();
    });
  }
}

WorkerPool::~WorkerPool() { Close(std::chrono::seconds(5)); }

bool WorkerPool::Submit(std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return false;
  st_->queue.push_back(std::move(fn));
  st_->cv.notify_one();
  return true;
}

void WorkerPool::Close(Duration wait) {
  // Declared before lk, so the dropped tasks are destroyed after the unlock.
  std::deque<std::function<void()>> dropped;
  std::unique_lock lk(st_->mu);
  st_->closed = true;
  dropped.swap(st_->queue);
  st_->cv.notify_all();
  st_->cv.wait_for(lk, wait, [&] { return st_->running == 0 && st_->threads == 0; });
}

}  // namespace velmo::shell
