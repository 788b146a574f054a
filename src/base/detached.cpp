#include "base/detached.h"

#include <future>
#include <thread>
#include <utility>

namespace velmo {

void StartDetached(std::function<void()> work) {
  std::promise<void> detached;
  std::thread([work = std::move(work), go = detached.get_future()] {
    go.wait();
    work();
  }).detach();
  detached.set_value();
}

}  // namespace velmo
