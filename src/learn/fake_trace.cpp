/*
 * Keeps trace sessions in memory and passes each emitted record from the calling thread to the
 * thread inside the session's Process, blocking the caller until delivery is done. Start registers
 * a raw pointer to a session under its name while the caller owns the object, so the session
 * removes its own entry when Process finishes or it is destroyed. Two locks guard this: the source
 * lock for the name map and settings, and one per session for its queue and end state. Where both
 * are held, the source lock is taken first.
 */
#include "learn/fake_trace.h"

#include <optional>
#include <thread>

namespace velmo::learn {

struct FakeTraceSource::Run final : TraceRun {
  std::shared_ptr<Core> core;
  std::string name;
  int slot = 0;
  bool hang = false;
  bool tells = false;
  std::vector<ProcessChange> changes;  // under mu

  bool ProcessChanges(std::vector<ProcessChange>& out) override {
    if (!tells) return false;
    std::lock_guard l(mu);
    out = std::move(changes);
    // A moved-from vector has no promised content, so the clear ensures the next call does not
    // report these changes again.
    changes.clear();
    return true;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<eventRecord> queue;
  std::deque<std::vector<std::uint8_t>> data;  // keeps the records' payloads
  std::uint64_t queued = 0, handled = 0;
  bool stopped = false;
  std::optional<Result<void>> end;
  bool processing = false;

  ~Run() override {
    std::lock_guard l(core->mu);
    auto it = core->runs.find(name);
    // The pointer is compared because a newer session may have taken the name after Process
    // removed this one.
    if (it != core->runs.end() && it->second == this) core->runs.erase(it);
  }

  Result<void> Process(const std::function<void(const eventRecord&)>& deliver) override {
    std::unique_lock l(mu);
    processing = true;
    while (true) {
      cv.wait(l, [&] { return !queue.empty() || stopped || end; });
      while (!queue.empty()) {
        eventRecord r = queue.front();
        queue.pop_front();
        // Delivery runs unlocked, so the callback can call Stop, and other threads can queue
        // records meanwhile.
        l.unlock();
        deliver(r);
        l.lock();
        ++handled;
        // The payload goes only after delivery, since the record points into it. Queue and data
        // gain one entry per Emit, so their fronts stay in step.
        data.pop_front();
        cv.notify_all();
      }
      // Checked only once the queue is drained: records queued before a stop or end are still
      // delivered.
      if (end || stopped) break;
    }
    processing = false;
    cv.notify_all();
    Result<void> out = end ? *end : Ok();
    // Released before the source lock is taken; holding both here would reverse Emit's order and
    // could deadlock.
    l.unlock();
    {
      std::lock_guard g(core->mu);
      auto it = core->runs.find(name);
      if (it != core->runs.end() && it->second == this) core->runs.erase(it);
    }
    return out;
  }

  void Stop() override {
    std::lock_guard l(mu);
    // With this set, only End can make Process return.
    if (hang) return;
    stopped = true;
    cv.notify_all();
  }
};

void FakeTraceSource::SetTellsProcesses(bool tells) {
  std::lock_guard l(mu_);
  tells_ = tells;
}

void FakeTraceSource::AddProcessChange(const std::string& name, ProcessChange c) {
  std::lock_guard l(mu_);
  auto it = runs_.find(name);
  if (it == runs_.end()) return;
  std::lock_guard r(it->second->mu);
  it->second->changes.push_back(c);
}

void FakeTraceSource::SetStartDelay(Duration d) {
  std::lock_guard l(mu_);
  delay_ = d;
}

Result<std::unique_ptr<TraceRun>> FakeTraceSource::Start(std::string_view name, int slot) {
  Duration delay;
  {
    std::lock_guard l(mu_);
    delay = delay_;
  }
  // Sleeps without the lock, so other calls on the source are not held up.
  if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
  std::lock_guard l(mu_);
  ++starts_;
  // Each start uses up one queued error, ahead of the name check, and still counts in starts_.
  if (!fail_.empty()) {
    Error e = fail_.front();
    fail_.pop_front();
    return Fail(e);
  }
  if (runs_.count(name) || foreign_.count(name)) return Fail(Errc::Exists, "a session of this name runs");
  auto r = std::make_unique<Run>();
  r->core = core_;
  r->name = std::string(name);
  r->slot = slot;
  r->hang = hang_;
  r->tells = tells_;
  runs_[r->name] = r.get();
  return std::unique_ptr<TraceRun>(std::move(r));
}

Result<void> FakeTraceSource::StopLeftover(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = foreign_.find(name);
  // An unknown name counts as success; only an entry marked as leftover is removed and counted.
  if (it == foreign_.end()) return Ok();
  if (!it->second) return Fail(Errc::Exists, "the trace belongs to another running copy of the program");
  foreign_.erase(it);
  ++leftovers_stopped_;
  return Ok();
}

void FakeTraceSource::AddForeign(const std::string& name, bool leftover) {
  std::lock_guard l(mu_);
  foreign_[name] = leftover;
}

void FakeTraceSource::FailStarts(std::vector<Error> errs) {
  std::lock_guard l(mu_);
  for (auto& e : errs) fail_.push_back(std::move(e));
}

void FakeTraceSource::SetHangOnStop(bool hang) {
  std::lock_guard l(mu_);
  hang_ = hang;
}

bool FakeTraceSource::Emit(const std::string& name, eventRecord rec) {
  std::unique_lock sl(mu_);
  auto it = runs_.find(name);
  if (it == runs_.end()) return false;
  Run* r = it->second;
  // Locked before the source lock is let go, so the session cannot be destroyed between lookup and
  // locking.
  std::unique_lock l(r->mu);
  sl.unlock();
  if (r->stopped || r->end) return false;
  // Null UserData yields an empty vector, which is still pushed to keep data paired with queue.
  std::vector<std::uint8_t> bytes(rec.UserData, rec.UserData + (rec.UserData ? rec.UserDataLength : 0));
  r->data.push_back(std::move(bytes));
  if (rec.UserData) rec.UserData = r->data.back().data();
  r->queue.push_back(rec);
  std::uint64_t mine = ++r->queued;
  r->cv.notify_all();
  // Waits for this record's own number: the third one queued returns once handled reaches 3.
  // Calling Emit from the deliver callback would block forever, as that thread is the one that
  // advances handled.
  r->cv.wait(l, [&] { return r->handled >= mine || (!r->processing && (r->stopped || r->end)); });
  return true;
}

bool FakeTraceSource::EmitPacket(const std::string& name, const packet& p) {
  static constexpr std::pair<std::uint16_t, bool> kTCP[] = {{10, false}, {11, true}};
  static constexpr std::pair<std::uint16_t, bool> kUDP[] = {{42, false}, {43, true}};
  const auto& ids = p.proto == "udp" ? kUDP : kTCP;
  auto payload = encodePayload(p.pid, p.size, p.daddr, p.saddr, p.dport, p.sport);
  eventRecord rec;
  rec.ProcessID = p.headerPID;
  rec.ProviderID = kKernelNetwork;
  // A received UDP packet takes index 1 of kUDP, giving 43; any protocol other than "udp" uses the
  // TCP pair.
  rec.ID = ids[p.recv ? 1 : 0].first;
  rec.UserData = payload.data();
  rec.UserDataLength = payload.size();
  {
    std::lock_guard l(mu_);
    auto it = runs_.find(name);
    if (it == runs_.end()) return false;
    rec.UserContext = static_cast<std::uintptr_t>(it->second->slot);
  }
  // The lock above must be released by now, because Emit takes the same non-recursive mutex.
  return Emit(name, rec);
}

void FakeTraceSource::End(const std::string& name, Result<void> why) {
  std::lock_guard sl(mu_);
  auto it = runs_.find(name);
  if (it == runs_.end()) return;
  std::lock_guard l(it->second->mu);
  // Process prefers this result over a plain stop, and returns it after draining the queue.
  it->second->end = std::move(why);
  it->second->cv.notify_all();
}

std::vector<std::string> FakeTraceSource::Running() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [n, r] : runs_) out.push_back(n);
  for (const auto& [n, lo] : foreign_) out.push_back(n);
  return out;
}

int FakeTraceSource::Starts() const {
  std::lock_guard l(mu_);
  return starts_;
}

int FakeTraceSource::LeftoversStopped() const {
  std::lock_guard l(mu_);
  return leftovers_stopped_;
}

}  // namespace velmo::learn
