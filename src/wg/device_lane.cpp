/*
 * Moves recycled packet batches from a reader through a pool of workers to a writer, which gets
 * them back in the order they were read. A batch passes from Take to Push and Post, is marked by
 * Done once processed, and comes out of Next until Give frees it. One mutex per lane guards the
 * free list, the order queue and the per-flow counts that decide which packets may overtake. The
 * workers' job queue has its own lock, so one pool can serve several lanes.
 */
#include "wg/device_lane.h"

namespace velmo::wg {

Lane::Lane(bool outbound, std::size_t batches, std::size_t per_batch, std::size_t buf_size)
    : outbound_(outbound), batches_(batches) {
  for (std::size_t i = 0; i < batches + 1; ++i) {
    auto b = std::make_unique<LaneBatch>();
    for (std::size_t j = 0; j < per_batch; ++j) {
      // Left uninitialised: pages are only backed once packets touch them.
      b->mem.emplace_back(new std::uint8_t[buf_size]);
      b->bufs.emplace_back(b->mem.back().get(), buf_size);
    }
    b->sizes.resize(per_batch);
    b->eps.resize(per_batch);
    b->steps.resize(per_batch);
    b->flows.resize(per_batch);
    b->ready.resize(per_batch);
    free_.push_back(b.get());
    all_.push_back(std::move(b));
  }
}

LaneBatch* Lane::Take() {
  std::unique_lock lk(mu_);
  free_cv_.wait(lk, [&] { return stopped_ || taken_ < batches_; });
  if (stopped_) return nullptr;
  LaneBatch* b = free_.back();
  free_.pop_back();
  ++taken_;
  return b;
}

LaneBatch* Lane::Take(std::chrono::nanoseconds wait, bool* spill) {
  std::unique_lock lk(mu_);
  *spill = false;
  // The usual case, a batch free, reads no clock.
  auto ready = [&] { return stopped_ || taken_ < batches_; };
  if (!ready() && !free_cv_.wait_for(lk, wait, ready)) {
    // Waits on free_ rather than taken_, so the extra batch qualifies. Another may have come back
    // meanwhile: with batches_ 2, taken_ 2 is a spill, but taken_ 1 is an ordinary take.
    free_cv_.wait(lk, [&] { return stopped_ || !free_.empty(); });
    *spill = !stopped_ && taken_ >= batches_;
  }
  if (stopped_) return nullptr;
  LaneBatch* b = free_.back();
  free_.pop_back();
  ++taken_;
  return b;
}

void Lane::Push(LaneBatch* b) {
  std::lock_guard lk(mu_);
  // Push has to come before Post: clearing the flag after a worker's Done would leave Next waiting
  // forever.
  b->done = false;
  b->counted = true;
  for (std::size_t i = 0; i < b->n; ++i)
    if (Tracked(*b, i)) ++in_flight_[b->flows[i]];
  order_.push_back(b);
}

std::size_t Lane::Hurry(const LaneBatch& b, std::size_t small, std::vector<std::size_t>& urgent) {
  return Select(b, [&](std::size_t i) { return b.sizes[i] <= small; }, urgent);
}

std::size_t Lane::HurryReady(const LaneBatch& b, const std::function<bool(std::size_t)>& may,
                             std::vector<std::size_t>& urgent) {
  return Select(b, may, urgent);
}

std::size_t Lane::Select(const LaneBatch& b, const std::function<bool(std::size_t)>& may,
                         std::vector<std::size_t>& urgent) {
  std::array<bool, kFlowBuckets> behind{};  // a packet of the bucket stays in b
  std::size_t added = 0;
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < b.n; ++i) {
    if (!Tracked(b, i)) continue;
    std::uint8_t f = b.flows[i];
    if (in_flight_[f] == 0 && !behind[f] && may(i)) {
      urgent.push_back(i);
      ++added;
    } else {
      // One refusal holds the bucket for the rest of the batch: with sizes 1400, 80, 80 in buckets
      // 4, 4, 5 and a limit of 512, only index 2 goes.
      behind[f] = true;
    }
  }
  return added;
}

void Lane::Done(LaneBatch* b) {
  std::lock_guard lk(mu_);
  b->done = true;
  // A batch finished out of turn wakes nobody; Next sees its flag when it reaches the front.
  if (!order_.empty() && order_.front() == b) order_cv_.notify_all();
}

LaneBatch* Lane::Next() {
  std::unique_lock lk(mu_);
  order_cv_.wait(lk, [&] { return (!order_.empty() && order_.front()->done) || (stopped_ && order_.empty()); });
  if (order_.empty()) return nullptr;
  LaneBatch* b = order_.front();
  order_.pop_front();
  // Keeps TryInline false until Give, though order_ may already be empty.
  writing_ = b;
  return b;
}

bool Lane::TryInline() {
  std::lock_guard lk(mu_);
  return order_.empty() && writing_ == nullptr;
}

void Lane::Give(LaneBatch* b) {
  std::lock_guard lk(mu_);
  if (writing_ == b) writing_ = nullptr;
  // Subtracts what Push added, so n, sizes, flows and ready must still select the same packets, or
  // the unsigned counts drift.
  if (b->counted) {
    for (std::size_t i = 0; i < b->n; ++i)
      if (Tracked(*b, i)) --in_flight_[b->flows[i]];
    b->counted = false;
  }
  free_.push_back(b);
  --taken_;
  free_cv_.notify_one();
}

void Lane::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  free_cv_.notify_all();
  order_cv_.notify_all();
}

LaneWorkers::LaneWorkers(std::size_t threads, Fn fn) : fn_(std::move(fn)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

LaneWorkers::~LaneWorkers() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  for (auto& t : threads_) t.join();
}

void LaneWorkers::Post(Lane* lane, LaneBatch* b) {
  std::lock_guard lk(mu_);
  jobs_.emplace_back(lane, b);
  cv_.notify_one();
}

void LaneWorkers::Run() {
  for (;;) {
    std::pair<Lane*, LaneBatch*> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping with nothing left
      job = jobs_.front();
      jobs_.pop_front();
    }
    // Runs without the lock, so other workers can take jobs meanwhile.
    fn_(*job.first, *job.second);
    job.first->Done(job.second);
  }
}

}  // namespace velmo::wg
