// An in-memory trace source: tests start sessions on it, feed them records,
// end them from outside and make starts fail.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "learn/trace.h"

namespace velmo::learn {

class FakeTraceSource final : public TraceSource {
 public:
  Result<std::unique_ptr<TraceRun>> Start(std::string_view name, int slot) override;
  Result<void> StopLeftover(std::string_view name) override;

  // A session of this name that this source did not start: left behind by a
  // copy that ended (leftover), or owned by a copy that runs.
  void AddForeign(const std::string& name, bool leftover);
  // Errors the next starts return, first first, before anything else.
  void FailStarts(std::vector<Error> errs);
  // Makes Stop of the sessions started from now on be ignored.
  void SetHangOnStop(bool hang);
  // Makes each start take this long before its session runs.
  void SetStartDelay(Duration d);
  // Makes the sessions started from now on tell of process changes: those
  // given here, to the running session of the name.
  void SetTellsProcesses(bool tells);
  void AddProcessChange(const std::string& name, ProcessChange c);

  // Hands a record to the running session of the name: true when one runs.
  // The record is delivered on that session's processing thread before Emit
  // returns.
  bool Emit(const std::string& name, eventRecord rec);
  // A TCP or UDP send or receive of process pid, in a whole record.
  bool EmitPacket(const std::string& name, const packet& p);
  // Ends the running session of the name from outside with this result.
  void End(const std::string& name, Result<void> why);
  // Names of the sessions that run now (this source's and foreign ones).
  std::vector<std::string> Running() const;
  int Starts() const;
  int LeftoversStopped() const;

  struct Run;

 private:
  // Shared with the sessions, which may outlive the source on their threads.
  struct Core {
    std::mutex mu;
    std::map<std::string, Run*, std::less<>> runs;
  };
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::mutex& mu_ = core_->mu;
  std::map<std::string, Run*, std::less<>>& runs_ = core_->runs;
  std::map<std::string, bool, std::less<>> foreign_;  // name -> leftover
  std::deque<Error> fail_;
  bool hang_ = false;
  Duration delay_{};
  bool tells_ = false;
  int starts_ = 0;
  int leftovers_stopped_ = 0;
};

}  // namespace velmo::learn
